/*
 * Copies out the frames of one camera, which must be selected before First starts the walk; the
 * file variant does so on its own read-only stream.
 */
#include "core/records/tests/RecordFileWalk.h"

namespace vistrel::testing {

std::vector<std::string> WalkCamera(TIndexedFileJpegMultiFrameStream& s, int camera) {
  std::vector<std::string> out;
  s.SelectCamera(camera);
  s.First();
  while (!s.Eof()) {
    out.push_back(s.FrameJpeg());
    s.Next();
  }
  return out;
}

std::vector<std::string> WalkCameraOfFile(const std::string& file, int camera) {
  TIndexedFileJpegMultiFrameStream s;
  s.Open(file, jsmRead);
  return WalkCamera(s, camera);
}

}  // namespace vistrel::testing
