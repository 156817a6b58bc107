#pragma once
// Helpers shared by every test program: temporary folders, free loopback ports,
// environment overrides and hand-built byte fixtures.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vistrel::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeTcpPort();

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Builds byte fixtures by hand: little-endian integers and raw text.
class Bytes {
 public:
  Bytes& i32(int32_t v);
  Bytes& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
  Bytes& i16(int16_t v);
  Bytes& i64(int64_t v);
  Bytes& u8(uint8_t v);
  Bytes& f64(double v);
  Bytes& raw(const std::string& s);
  Bytes& raw(std::initializer_list<uint8_t> b);
  Bytes& zeros(size_t n);
  // 32-bit count, then the bytes as given (already Windows-1250).
  Bytes& str(const std::string& s);
  const std::string& data() const { return data_; }
  std::vector<uint8_t> vec() const { return {data_.begin(), data_.end()}; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// The message of the vistrel::Exception that f raises, or "(no error)".
std::string ErrorMessageOf(const std::function<void()>& f);

// Which programs of a system are present (apt peers), for skipping with a clear reason.
bool HaveProgram(const std::string& name);

}  // namespace vistrel::testing
