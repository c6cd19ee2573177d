// Diagnostic log and crash catcher.  WriteLog works without set-up: it
// time-stamps a line, prints it to standard output and appends it to "KX.log"
// in the working directory the process had at its first log line.
#ifndef VELMORIA_RUNTIME_CATCHEXECEPTION_H
#define VELMORIA_RUNTIME_CATCHEXECEPTION_H

class CatchExeception {
 public:
  static CatchExeception* Instance();
  // Installs the handler of fatal signals; returns 0.
  int Install();
  static void SignalHandle(int signal);
  // Returns the length of the line written.  No line end is added.
  static int WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static const char* GetWorkPath();

  ~CatchExeception();

 private:
  CatchExeception();
};

#endif  // VELMORIA_RUNTIME_CATCHEXECEPTION_H
