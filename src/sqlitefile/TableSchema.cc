#include "sqlitefile/TableSchema.h"

#include <cctype>
#include <cstring>

namespace sqlitefile {

namespace {

// One token of an SQL text.  Quoted identifiers lose their quotes; strings
// keep theirs (they never name a column).
struct Token {
  // Starting as kEnd lets the lexer return an untouched token at the end of input, which is what
  // stops the token loops.
  enum Kind { kWord, kString, kPunct, kEnd } kind = kEnd;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(const std::string& sql) : s_(sql) {}

  // Each call that returns something other than kEnd moves pos_ forward by at least one character,
  // so loops over Next() end. A quoted name or string without its closing quote runs to the end of
  // the text and is returned as read.
  Token Next() {
    SkipSpaceAndComments();
    Token t;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++pos_;
      t.kind = Token::kWord;
      while (pos_ < s_.size()) {
        if (s_[pos_] == close) {
          // A doubled quote stands for itself inside "..." and `...`.
          if (close != ']' && pos_ + 1 < s_.size() && s_[pos_ + 1] == close) {
            t.text += close;
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        t.text += s_[pos_++];
      }
      return t;
    }
    if (c == '\'') {
      t.kind = Token::kString;
      t.text += s_[pos_++];
      while (pos_ < s_.size()) {
        const char d = s_[pos_++];
        t.text += d;
        if (d == '\'') {
          // Two quotes in a row are an escaped quote, not the end: 'it''s' comes back as one token
          // with both inner quotes still in it.
          if (pos_ < s_.size() && s_[pos_] == '\'') {
            t.text += s_[pos_++];
            continue;
          }
          break;
        }
      }
      return t;
    }
    if (IsWordChar(c)) {
      t.kind = Token::kWord;
      while (pos_ < s_.size() && IsWordChar(s_[pos_])) t.text += s_[pos_++];
      return t;
    }
    t.kind = Token::kPunct;
    t.text = std::string(1, c);
    ++pos_;
    return t;
  }

 private:
  // Digits count as word characters, so the 10 in VARCHAR(10) is a kWord token. Bytes with the
  // high bit set do too, which keeps UTF-8 names in one piece. The cast is needed because isalnum
  // is undefined for negative char values.
  static bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
  }
  void SkipSpaceAndComments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '-') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const size_t close = s_.find("*/", pos_ + 2);
        pos_ = close == std::string::npos ? s_.size() : close + 2;
      } else {
        break;
      }
    }
  }
  // Held by reference, so the string given to the constructor must outlive the lexer.
  const std::string& s_;
  size_t pos_ = 0;
};

// Keywords match in either case. String tokens do not match, so a literal such as 'AS' cannot pass
// for a keyword.
bool Is(const Token& t, const char* word) {
  return t.kind == Token::kWord && strcasecmp(t.text.c_str(), word) == 0;
}
bool IsPunct(const Token& t, char c) { return t.kind == Token::kPunct && t.text.size() == 1 && t.text[0] == c; }

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The search is case-sensitive: the caller passes text already through Upper() and a part in
// capitals.
bool Contains(const std::string& upper, const char* part) { return upper.find(part) != std::string::npos; }

// Words that end a column's type and start its constraints.
bool IsConstraintStart(const Token& t) {
  static const char* const kWords[] = {"CONSTRAINT", "PRIMARY", "NOT",        "NULL",      "UNIQUE", "CHECK",
                                       "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
  for (const char* w : kWords) {
    if (Is(t, w)) return true;
  }
  return false;
}

// CHECK and FOREIGN are listed although nothing is kept from them; otherwise such an item would be
// read as a column of that name.
bool IsTableConstraintStart(const Token& t) {
  return Is(t, "CONSTRAINT") || Is(t, "PRIMARY") || Is(t, "UNIQUE") || Is(t, "CHECK") || Is(t, "FOREIGN");
}

// A name as SQLite reads it: a string literal stands for a name where one
// is expected (CREATE TABLE t ('id' INTEGER)).
std::string NameOf(const Token& t) {
  if (t.kind != Token::kString || t.text.size() < 2) return t.text;
  std::string name;
  for (size_t i = 1; i + 1 < t.text.size(); ++i) {
    name += t.text[i];
    if (t.text[i] == '\'' && t.text[i + 1] == '\'') ++i;
  }
  return name;
}

// The names inside "( a, b DESC, ... )" of a table constraint; tokens
// start just after the opening parenthesis.
std::vector<std::string> ColumnNameList(const std::vector<Token>& tokens, size_t& i) {
  std::vector<std::string> names;
  bool expectName = true;
  int depth = 1;
  for (; i < tokens.size() && depth > 0; ++i) {
    const Token& t = tokens[i];
    if (IsPunct(t, '(')) {
      ++depth;
    } else if (IsPunct(t, ')')) {
      --depth;
    } else if (depth == 1 && IsPunct(t, ',')) {
      expectName = true;
    } else if (depth == 1 && expectName && (t.kind == Token::kWord || t.kind == Token::kString)) {
      names.push_back(NameOf(t));
      expectName = false;
    }
  }
  return names;
}

}  // namespace

Affinity AffinityOfType(const std::string& declaredType) {
  const std::string t = Upper(declaredType);
  // The order of these tests decides types that match several: "FLOATING POINT" contains both FLOA
  // and INT and becomes integer, because INT is tried first.
  if (Contains(t, "INT")) return Affinity::kInteger;
  if (Contains(t, "CHAR") || Contains(t, "CLOB") || Contains(t, "TEXT")) return Affinity::kText;
  if (t.empty() || Contains(t, "BLOB")) return Affinity::kBlob;
  if (Contains(t, "REAL") || Contains(t, "FLOA") || Contains(t, "DOUB")) return Affinity::kReal;
  return Affinity::kNumeric;
}

// The index counts stored columns only, since virtual ones are dropped before the schema is
// returned. It is -1 when the rowid has no alias.
int TableSchema::RowIdAliasColumn() const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].rowIdAlias) return int(i);
  }
  return -1;
}

TableSchema ParseCreateTable(const std::string& sql) {
  TableSchema schema;
  // A statement longer than any real schema is not worth reading whole.
  constexpr size_t kMaxTokens = 1 << 16;
  std::vector<Token> tokens;
  Lexer lexer(sql);
  for (Token t = lexer.Next(); t.kind != Token::kEnd && tokens.size() < kMaxTokens; t = lexer.Next()) {
    tokens.push_back(std::move(t));
  }
  size_t i = 0;
  if (i >= tokens.size() || !Is(tokens[i], "CREATE")) return schema;
  ++i;
  if (i < tokens.size() && (Is(tokens[i], "TEMP") || Is(tokens[i], "TEMPORARY"))) ++i;
  if (i >= tokens.size() || !Is(tokens[i], "TABLE")) return schema;
  ++i;
  while (i < tokens.size() && !IsPunct(tokens[i], '(')) {
    if (Is(tokens[i], "AS")) return schema;  // CREATE TABLE ... AS SELECT: no declared columns
    ++i;
  }
  if (i >= tokens.size()) return schema;
  // The name stands just before the column list ("schema.name": after the
  // dot).
  if (i >= 1 && !IsPunct(tokens[i - 1], '.')) schema.tableName = tokens[i - 1].text;
  schema.sequence = strcasecmp(schema.tableName.c_str(), "sqlite_sequence") == 0;
  ++i;  // past "("

  // Items of the column list, split at top-level commas.
  std::vector<std::pair<size_t, size_t>> items;
  size_t itemStart = i;
  int depth = 1;
  size_t close = tokens.size();
  for (; i < tokens.size(); ++i) {
    if (IsPunct(tokens[i], '(')) {
      ++depth;
    } else if (IsPunct(tokens[i], ')')) {
      if (--depth == 0) {
        close = i;
        break;
      }
    } else if (depth == 1 && IsPunct(tokens[i], ',')) {
      items.emplace_back(itemStart, i);
      itemStart = i + 1;
    }
  }
  if (close == tokens.size()) return schema;  // unbalanced: not a statement SQLite stored
  items.emplace_back(itemStart, close);
  for (size_t k = close + 1; k + 1 < tokens.size(); ++k) {
    if (Is(tokens[k], "WITHOUT") && Is(tokens[k + 1], "ROWID")) schema.withoutRowId = true;
  }

  struct Parsed {
    ColumnDef def;
    bool descending = false;
    bool isVirtual = false;
  };
  std::vector<Parsed> columns;
  std::vector<std::string> tablePrimaryKey;
  std::vector<std::vector<std::string>> tableUnique;
  for (const auto& item : items) {
    size_t k = item.first;
    const size_t end = item.second;
    if (k >= end) continue;
    if (IsTableConstraintStart(tokens[k])) {
      // Table constraints may follow one another without a comma:
      // PRIMARY KEY (id) UNIQUE (name).
      while (k < end) {
        if (Is(tokens[k], "CONSTRAINT")) k += 2;  // CONSTRAINT name
        if (k >= end) break;
        const bool primary = Is(tokens[k], "PRIMARY");
        const bool unique = Is(tokens[k], "UNIQUE");
        if (primary || unique) {
          while (k < end && !IsPunct(tokens[k], '(')) ++k;
          if (k < end) {
            ++k;
            std::vector<std::string> names = ColumnNameList(tokens, k);
            if (primary) {
              tablePrimaryKey = std::move(names);
            } else {
              tableUnique.push_back(std::move(names));
            }
          }
        } else {
          ++k;
        }
        // On to the next constraint of the item, past any parenthesised
        // argument (CHECK (...), FOREIGN KEY (...) REFERENCES t (...)).
        int depth = 0;
        for (; k < end; ++k) {
          if (IsPunct(tokens[k], '(')) ++depth;
          if (IsPunct(tokens[k], ')')) --depth;
          if (depth == 0 && (Is(tokens[k], "CONSTRAINT") || Is(tokens[k], "PRIMARY") || Is(tokens[k], "UNIQUE")))
            break;
        }
      }
      continue;
    }
    Parsed column;
    column.def.name = NameOf(tokens[k]);
    ++k;
    std::string type;
    int typeDepth = 0;
    while (k < end && (typeDepth > 0 || !IsConstraintStart(tokens[k]))) {
      const Token& t = tokens[k];
      if (IsPunct(t, '(')) ++typeDepth;
      if (IsPunct(t, ')')) --typeDepth;
      if (!type.empty() && t.kind == Token::kWord && type.back() != '(') type += ' ';
      type += t.text;
      ++k;
    }
    column.def.declaredType = type;
    column.def.affinity = AffinityOfType(type);
    for (; k < end; ++k) {
      const Token& t = tokens[k];
      if (Is(t, "PRIMARY")) {
        column.def.primaryKey = true;
        if (k + 2 < end && Is(tokens[k + 2], "DESC")) column.descending = true;
      } else if (Is(t, "NOT") && k + 1 < end && Is(tokens[k + 1], "NULL")) {
        column.def.notNull = true;
        ++k;
      } else if (Is(t, "UNIQUE")) {
        column.def.unique = true;
      } else if (Is(t, "AUTOINCREMENT")) {
        schema.autoIncrement = true;
      } else if (Is(t, "AS")) {
        // A generated column: virtual unless said STORED.
        column.isVirtual = true;
        for (size_t m = k; m < end; ++m) {
          if (Is(tokens[m], "STORED")) column.isVirtual = false;
        }
      } else if (Is(t, "DEFAULT") || Is(t, "CHECK") || Is(t, "REFERENCES") || Is(t, "COLLATE")) {
        // Skip a parenthesised argument whole, so that words inside it
        // (DEFAULT (x NOT NULL)) are not taken as constraints.
        if (k + 1 < end && IsPunct(tokens[k + 1], '(')) {
          int d = 0;
          for (++k; k < end; ++k) {
            if (IsPunct(tokens[k], '(')) ++d;
            if (IsPunct(tokens[k], ')') && --d == 0) break;
          }
        }
      }
    }
    columns.push_back(std::move(column));
  }
  if (columns.empty()) return schema;

  auto find = [&](const std::string& name) -> Parsed* {
    for (Parsed& c : columns) {
      if (strcasecmp(c.def.name.c_str(), name.c_str()) == 0) return &c;
    }
    return nullptr;
  };
  int primaryKeyColumns = 0;
  for (const Parsed& c : columns) primaryKeyColumns += c.def.primaryKey;
  if (tablePrimaryKey.size() == 1) {
    if (Parsed* c = find(tablePrimaryKey[0])) {
      c->def.primaryKey = true;
      c->descending = false;  // the table-constraint form is an alias even with DESC
      primaryKeyColumns = 1;
    }
  } else if (!tablePrimaryKey.empty()) {
    primaryKeyColumns = int(tablePrimaryKey.size());
    for (const std::string& name : tablePrimaryKey) {
      if (Parsed* c = find(name)) c->def.primaryKey = true;
    }
  }
  for (const auto& names : tableUnique) {
    if (names.size() != 1) continue;
    if (Parsed* c = find(names[0])) c->def.unique = true;
  }
  for (Parsed& c : columns) {
    if (!c.def.primaryKey || primaryKeyColumns != 1) continue;
    if (!schema.withoutRowId && Upper(c.def.declaredType) == "INTEGER" && !c.descending) {
      c.def.rowIdAlias = true;
    } else {
      c.def.unique = true;
      if (schema.withoutRowId) c.def.notNull = true;
    }
  }
  for (Parsed& c : columns) {
    if (!c.isVirtual) schema.columns.push_back(std::move(c.def));
  }
  schema.parsed = true;
  return schema;
}

// *column is written only on success, but *table may already be set when a later check returns
// false.
bool ParseUniqueIndex(const std::string& sql, std::string* table, std::string* column) {
  std::vector<Token> tokens;
  Lexer lexer(sql);
  for (Token t = lexer.Next(); t.kind != Token::kEnd && tokens.size() < 256; t = lexer.Next()) {
    tokens.push_back(std::move(t));
  }
  size_t i = 0;
  if (tokens.size() < 8 || !Is(tokens[0], "CREATE") || !Is(tokens[1], "UNIQUE") || !Is(tokens[2], "INDEX")) {
    return false;
  }
  // Skips the index name and whatever stands before ON, such as IF NOT EXISTS.
  for (i = 3; i < tokens.size() && !Is(tokens[i], "ON"); ++i) {
  }
  if (i + 2 >= tokens.size()) return false;
  *table = tokens[i + 1].text;
  i += 2;
  if (!IsPunct(tokens[i], '(')) return false;
  ++i;
  const std::vector<std::string> names = ColumnNameList(tokens, i);
  // A partial index (WHERE ...) does not make the column unique.
  for (size_t k = i; k < tokens.size(); ++k) {
    if (Is(tokens[k], "WHERE")) return false;
  }
  if (names.size() != 1) return false;
  *column = names[0];
  return true;
}

bool ColumnAdmits(const ColumnDef& column, int64_t serialType) {
  // Serial types 10 and 11 are never stored; a negative one is no varint a
  // writer makes.
  if (serialType == 10 || serialType == 11 || serialType < 0) return false;
  // Tested before notNull, because an alias declared NOT NULL is still stored as NULL in the
  // record.
  if (column.rowIdAlias) return serialType == 0;
  if (column.notNull && serialType == 0) return false;
  // From 12 up come blobs and text. Blobs are admitted because TEXT affinity converts numbers but
  // leaves blobs as they are.
  if (column.affinity == Affinity::kText) return serialType == 0 || serialType >= 12;
  // Other affinities are only preferences in SQLite: an INTEGER column keeps the text "abc" as
  // text, so no further type can be ruled out.
  return true;
}

}  // namespace sqlitefile
