#pragma once
// The alarm sound of the main program: "alm.wav", kept in the program's private data
// folder (not in a shared temporary folder, where another user could put a file of
// his in its place), written there from the program's own sound when missing, and
// played without blocking the main thread. Errors while preparing or playing are
// ignored: an alarm must never stop the program.
#include <functional>
#include <memory>
#include <string>

class QSoundEffect;

namespace vistrel {

constexpr const char* kAlarmSoundFile = "alm.wav";

class TAlarmSound {
 public:
  // Starts playing the file; the real one is Qt Multimedia's sound effect.
  using TPlayer = std::function<void(const std::string& path)>;

  // dataDir gives the private data folder; an empty player plays through Qt.
  explicit TAlarmSound(std::function<std::string()> dataDir, TPlayer player = {});
  ~TAlarmSound();
  TAlarmSound(const TAlarmSound&) = delete;
  TAlarmSound& operator=(const TAlarmSound&) = delete;

  // One request: dropped while a previous one is still being handled; false then.
  bool Play();
  // The file's path; "" when the data folder is not known.
  std::string FileName() const;
  // The program's own sound: a short two-tone chime, 16-bit mono PCM WAV.
  static std::string BuiltInWav();

 private:
  void PlayWithQt(const std::string& path);

  std::function<std::string()> dataDir_;
  TPlayer player_;
  bool busy_ = false;
  std::unique_ptr<QSoundEffect> effect_;
};

}  // namespace vistrel
