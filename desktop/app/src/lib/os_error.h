// The system's description of an error number in the form the application
// shows everywhere: "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

namespace corvane::app {

inline std::string osErrorText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace corvane::app
