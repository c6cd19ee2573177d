// Recordings in formats browsers do not play (AMR voicemail) converted for
// the report: decoded with the FFmpeg libraries and written as a WAV file of
// 16-bit PCM at the recording's own rate and channel count.
#ifndef VELMORIA_TOOLS_AUDIOCONVERT_H
#define VELMORIA_TOOLS_AUDIOCONVERT_H

#include <string>

namespace cli {

// True when source starts like an AMR recording ("#!AMR\n" or "#!AMR-WB\n").
bool IsAmrFile(const std::string& source);

// Decodes the recording at source and writes it to target as WAV.  False
// (target removed) when it cannot be opened, holds no audio stream, decodes
// to nothing or cannot be written.  A frame that does not decode is
// skipped.
bool ConvertToWav(const std::string& source, const std::string& target);

}  // namespace cli

#endif  // VELMORIA_TOOLS_AUDIOCONVERT_H
