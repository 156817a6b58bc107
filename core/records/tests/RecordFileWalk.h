#pragma once
// Test helper: the pictures of one camera of a record file, in chain order.
#include <string>
#include <vector>

#include "core/records/CustomJpegStream.h"

namespace vistrel::testing {

// Selects the camera and follows its chain from the first frame to the last.
std::vector<std::string> WalkCamera(TIndexedFileJpegMultiFrameStream& s, int camera);
// The same for a file opened for reading on its own.
std::vector<std::string> WalkCameraOfFile(const std::string& file, int camera = 0);

}  // namespace vistrel::testing
