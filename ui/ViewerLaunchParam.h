#pragma once
// The argument with which the main program starts the record viewer, naming the
// server whose records it plays: five fields (host, user, password, port, language),
// each enclosed in double quotes (a quote inside a field doubled), joined by ";", and
// the whole scrambled into its hex form, so that the password never stands in the
// clear on a command line.
#include <cstdint>
#include <string>

namespace vistrel {

struct TViewerLaunchParam {
  std::string Host;
  std::string User;
  std::string Password;
  int32_t Port = 0;
  // 0 Czech, 1 English; -1 when the argument names no language of ours.
  int32_t Language = -1;
};

// The longest joined text (Windows-1250 bytes) that the scrambler takes.
constexpr size_t kViewerLaunchParamMaxLength = 255;

// Raises "The viewer's launch argument is too long" when the joined fields exceed
// 255 bytes.
std::string BuildViewerLaunchParam(const std::string& host, const std::string& user, const std::string& password,
                                   int32_t port, int32_t language);
// The fields back; blanks anywhere in the argument are ignored. A malformed argument (no hex form, an odd piece of one,
// a field without its closing quote, fewer than four fields, a port out of range) raises "Invalid viewer launch
// argument".
TViewerLaunchParam ParseViewerLaunchParam(const std::string& argument);

}  // namespace vistrel
