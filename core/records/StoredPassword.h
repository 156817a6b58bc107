#pragma once
// Passwords of event and record files are stored as Windows-1250 bytes (scrambled).
// A character that the code page cannot hold would be stored as "?", and the file
// would then refuse the very password it was created with: such a password is
// refused where it is set. (Names keep the "?" rule: nothing is checked against them.)
#include <string>

namespace vistrel {

// The message of the refusal.
inline constexpr const char* kPasswordNotStorable =
    "The password cannot be stored: it holds characters outside the Windows-1250 code page";

// Raises kPasswordNotStorable unless Windows-1250 holds every character of the password.
void CheckStorablePassword(const std::string& password);

}  // namespace vistrel
