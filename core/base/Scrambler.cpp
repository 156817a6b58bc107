/*
 * Turns short texts into scrambled bytes or marked hex digits and back. Each Windows-1250 byte is
 * shifted by a base plus its position and followed by a filler, and the base travels in front, so
 * the way back needs no further input. Both scrambling functions share one template and differ in
 * where base and filler come from. The hex functions wrap the bytes for places that hold text; a
 * missing marker decodes to no bytes, which unscramble to an empty text.
 */
#include "core/base/Scrambler.h"

#include <mutex>
#include <random>

#include "core/base/StringTools.h"
#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// One generator for the process, seeded once from the system's entropy source.
// Seeding from the clock on each call would give equal bases to values scrambled
// in the same tick.
class ScrambleRandom {
 public:
  static ScrambleRandom& Instance() {
    static ScrambleRandom instance;
    return instance;
  }
  uint8_t Draw(int low, int high) {
    // A draw changes the engine's state, so threads that share the generator have to take turns.
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(low, high)(engine_));
  }

 private:
  ScrambleRandom() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    engine_.seed(seed);
  }
  std::mutex mutex_;
  std::mt19937 engine_;
};

template <class FillerFn>
std::string Scramble(const std::string& text, uint8_t base, FillerFn filler) {
  const std::string ansi = Utf8ToCp1250(text);
  // The limit applies after conversion, so a Czech letter of two UTF-8 bytes counts once.
  if (ansi.size() > kScrambleMaxLength) throw Exception("String is too long, scrambling aborted");
  std::string out;
  out.reserve(2 * ansi.size() + 1);
  out.push_back(static_cast<char>(base));
  for (size_t i = 0; i < ansi.size(); ++i) {
    const unsigned code = static_cast<uint8_t>(ansi[i]);
    // The mask makes the sum wrap: base 250 and "A" (65) at position 3 give 318, stored as 62.
    out.push_back(static_cast<char>((code + base + i) & 0xFF));
    out.push_back(static_cast<char>(filler()));
  }
  return out;
}

}  // namespace

std::string ScrambleString(const std::string& text) {
  ScrambleRandom& random = ScrambleRandom::Instance();
  const uint8_t base = random.Draw(32, 254);
  return Scramble(text, base, [&random] { return random.Draw(0, 255); });
}

std::string ScrambleStringWithBase(const std::string& text, uint8_t base, uint8_t filler) {
  return Scramble(text, base, [filler] { return filler; });
}

std::string UnscrambleString(const std::string& bytes) {
  if (bytes.empty()) return {};
  const unsigned base = static_cast<uint8_t>(bytes[0]);
  // Integer division drops the base byte: 7 bytes hold 3 characters. If the last filler is cut
  // off, 6 bytes still give 3, and the highest index read is 5, the last byte.
  const size_t n = bytes.size() / 2;
  std::string ansi(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const unsigned code = static_cast<uint8_t>(bytes[1 + 2 * i]);
    // The unsigned difference may wrap below zero, but its low eight bits stay right: 62 - 3 - 250
    // gives 65 again.
    ansi[i] = static_cast<char>((code - i - base) & 0xFF);
  }
  return Cp1250ToUtf8(ansi);
}

std::string HexEncodeMarked(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(kScrambleHexMarker);
  out.reserve(out.size() + 2 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string HexDecodeMarked(const std::string& text) {
  const std::string marker(kScrambleHexMarker);
  if (text.compare(0, marker.size(), marker) != 0) return {};
  std::string out;
  out.reserve((text.size() - marker.size() + 1) / 2);
  size_t i = marker.size();
  for (; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(HexToInt(text.substr(i, 2))));
  if (i < text.size()) out.push_back(static_cast<char>(HexToInt(text.substr(i, 1))));
  return out;
}

std::string ScrambleToHex(const std::string& text) { return HexEncodeMarked(ScrambleString(text)); }

std::string UnscrambleFromHex(const std::string& text) { return UnscrambleString(HexDecodeMarked(text)); }

}  // namespace vistrel
