#include "core/records/StoredPassword.h"

#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"

namespace vistrel {

void CheckStorablePassword(const std::string& password) {
  // The conversion turns what it cannot map (and bytes that are not UTF-8) into "?";
  // only a password that comes back unchanged is stored as typed.
  if (Cp1250ToUtf8(Utf8ToCp1250(password)) != password) throw Exception(kPasswordNotStorable);
}

}  // namespace vistrel
