/*
 * Writes a generated chime to disk when no sound file is there, then has that path played. Play
 * drives it all: it asks FileName for the path, fills a gap from BuiltInWav and passes the path to
 * the given player or to Qt. A file already there is not overwritten, so its own content is what
 * sounds.
 */
#include "apps/desktop/AlarmSound.h"

#include <QSoundEffect>
#include <QUrl>
#include <cmath>
#include <cstdint>

#include "core/base/FileTools.h"
#include "core/platform/File.h"

namespace vistrel {

namespace {

// Low byte first, as WAV requires, on any host: 22050 (0x5622) goes out as 22 56.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

TAlarmSound::TAlarmSound(std::function<std::string()> dataDir, TPlayer player)
    : dataDir_(std::move(dataDir)), player_(std::move(player)) {}

TAlarmSound::~TAlarmSound() = default;

std::string TAlarmSound::BuiltInWav() {
  constexpr uint32_t kRate = 22050;
  constexpr double kPi = 3.14159265358979323846;
  // Two tones of 250 ms, each faded in and out so that it does not click.
  std::string samples;
  for (double frequency : {880.0, 660.0}) {
    const uint32_t n = kRate / 4;
    for (uint32_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Rises over the first 10 ms (220.5 samples) and falls over the last: sample 0 gives 0,
      // sample 441 gives 1.
      const double edge = std::min(1.0, std::min(i, n - i) / (kRate * 0.01));
      const double value = 0.6 * edge * std::sin(2 * kPi * frequency * t);
      Put16(samples, static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 32767))));
    }
  }
  std::string wav = "RIFF";
  // Counts the bytes after this field: 36 of header plus 2 * 5512 * 2 = 22048 of samples, so
  // 22084.
  Put32(wav, static_cast<uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  Put32(wav, 16);
  Put16(wav, 1);  // PCM
  Put16(wav, 1);  // mono
  Put32(wav, kRate);
  Put32(wav, kRate * 2);
  Put16(wav, 2);
  Put16(wav, 16);
  wav += "data";
  Put32(wav, static_cast<uint32_t>(samples.size()));
  return wav + samples;
}

std::string TAlarmSound::FileName() const {
  const std::string dir = dataDir_ ? dataDir_() : std::string();
  return dir.empty() ? std::string() : JoinPath(dir, kAlarmSoundFile);
}

bool TAlarmSound::Play() {
  if (busy_) return false;
  busy_ = true;
  try {
    const std::string path = FileName();
    if (!path.empty()) {
      if (!FileExists(path)) SaveFileAtomically(path, BuiltInWav());
      if (player_) {
        player_(path);
      } else {
        PlayWithQt(path);
      }
    }
  } catch (...) {
    // An alarm sound that cannot be prepared or played is left out; the alarm itself
    // has been logged and mailed already.
  }
  // Reached after an exception too, so one failure does not block later requests; true means the
  // request was taken, not that it sounded.
  busy_ = false;
  return true;
}

void TAlarmSound::PlayWithQt(const std::string& path) {
  if (!effect_) effect_ = std::make_unique<QSoundEffect>();
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
  if (effect_->source() != url) effect_->setSource(url);
  effect_->play();
}

}  // namespace vistrel
