#pragma once
// The pictures of stamped loopback cameras (testsupport's MjpegStreamServer) as a
// server recorded them: every record file under a folder (closed ones read as they
// are, open ones repaired on the fly), each stamped picture with the time the record
// gives it and the time the camera sent it, by camera, in record order. For the
// end-to-end tests and the benchmarks that follow a picture from a camera to a file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/records/CustomJpegStream.h"
#include "testsupport/MjpegStreamServer.h"

namespace vistrel::testing {

// What the stamped cameras of the tests and benchmarks show: a textured, still 640 x 480
// scene (its corners stay still, so the detector never takes it for a change of the
// whole picture) with, when moving, a bright square walking across it, one picture
// per step; JPEG at quality 85.
inline std::vector<std::string> SceneWithWalkingSquare(int count, bool moving = true) {
  constexpr int kWidth = 640, kHeight = 480;
  std::vector<std::string> pictures;
  for (int f = 0; f < count; ++f) {
    TPicture p(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = p.ScanLine(y);
      for (int x = 0; x < kWidth; ++x) {
        const int t = 70 + static_cast<int>(30 * std::sin(x * 0.05) * std::cos(y * 0.07));
        const bool square = moving && x >= 100 + 20 * f && x < 180 + 20 * f && y >= 200 && y < 280;
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>(square ? 240 : t);
      }
    }
    TMemoryStream s;
    EncodeJpeg(p, s, 85);
    pictures.emplace_back(s.Bytes().begin(), s.Bytes().end());
  }
  return pictures;
}

struct TStampedRecord {
  double frameTime = 0;  // as the record file holds it
  double sentTime = 0;   // the stamp's
  int64_t sequence = 0;
};

inline std::map<int, std::vector<TStampedRecord>> ReadStampedRecords(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<int, std::vector<TStampedRecord>> byCamera;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".jfs" && ext != ".jfw") continue;
    try {
      TIndexedFileJpegMultiFrameStream r;
      r.SetRepairPauseMs(0);
      r.Open(e.path().string(), ext == ".jfs" ? jsmRead : jsmRepair);
      for (int c = 0; c < r.CameraCount(); ++c) {
        r.SelectCamera(c);
        for (r.First(); !r.Eof(); r.Next()) {
          MjpegStamp stamp;
          if (!ReadMjpegStamp(r.FrameData(), static_cast<size_t>(r.FrameLength()), stamp)) continue;
          byCamera[stamp.camera].push_back({r.FrameDateTime(), stamp.sentTime, stamp.sequence});
        }
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", e.path().c_str(), error.what());
    }
  }
  for (auto& [camera, frames] : byCamera) {
    std::sort(frames.begin(), frames.end(),
              [](const TStampedRecord& a, const TStampedRecord& b) { return a.frameTime < b.frameTime; });
  }
  return byCamera;
}

// The worst age of the newest recorded picture between from and to (date-times), in
// ms: for each picture recorded in that span, the time the next one was recorded (or
// `to`) minus the time this one was sent.
inline double NewestRecordedAgeMaxMs(const std::vector<TStampedRecord>& frames, double from, double to) {
  double worst = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].frameTime < from || frames[i].frameTime > to) continue;
    const double next = i + 1 < frames.size() ? std::min(frames[i + 1].frameTime, to) : to;
    worst = std::max(worst, (next - frames[i].sentTime) * 86400000.0);
  }
  return worst;
}

}  // namespace vistrel::testing
