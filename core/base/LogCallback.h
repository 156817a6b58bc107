#pragma once
// The log callback of the system's modules: (camera or none, text, log kind). The
// kind is a TCameraLogAdvancedInfo value (0 message, 1 warning, 3 exception,
// 6 debug, ...); a module's log callback is set by its owner, which writes the line.
#include <functional>
#include <string>

namespace vistrel {

class TCommonCamera;

using TCameraLogCallback = std::function<void(TCommonCamera* camera, const std::string& text, int kind)>;

}  // namespace vistrel
