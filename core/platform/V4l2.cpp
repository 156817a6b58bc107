/*
 * Finds video capture nodes and drives one of them through Video4Linux2 ioctls, from format choice
 * to frames in mapped memory. StartStreaming fills the buffer table, DequeueFrame lends out an
 * entry of it, and RequeueFrame returns that entry to the driver by its index. StopStreaming
 * empties the table, so frame pointers die with it. An eventfd polled beside the device lets Wake
 * interrupt a waiting DequeueFrame. Formats and inputs are to be set before streaming starts,
 * while the driver holds no buffers.
 */
#include "core/platform/V4l2.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// Repeats a call that a signal interrupted, so callers see only real results; errno still holds
// the reason after a negative return.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Kernel text fields have a fixed size, so the scan stops at that size even if no zero is found.
std::string CString(const uint8_t* text, size_t size) {
  const auto* begin = reinterpret_cast<const char*>(text);
  return std::string(begin, strnlen(begin, size));
}

// The number after "video", or -1 for other names.
int VideoNodeNumber(const char* name) {
  if (std::strncmp(name, "video", 5) != 0 || name[5] == 0) return -1;
  int n = 0;
  for (const char* p = name + 5; *p; ++p) {
    // The limit is tested before the multiplication, so n never exceeds 1000009 and cannot
    // overflow. "video10" goes 1, then 10; "video1a" is refused at the letter.
    if (*p < '0' || *p > '9' || n > 100000) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

}  // namespace

std::vector<TV4l2Node> ListV4l2CaptureNodes(const std::string& folder) {
  std::vector<std::pair<int, std::string>> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const int number = VideoNodeNumber(entry->d_name);
      if (number >= 0) names.emplace_back(number, entry->d_name);
    }
    ::closedir(dir);
  }
  // Pairs sort by number first, which puts video2 before video10; sorting the names as text would
  // reverse them.
  std::sort(names.begin(), names.end());
  std::vector<TV4l2Node> nodes;
  for (const auto& [number, name] : names) {
    const std::string path = folder + "/" + name;
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) continue;
    v4l2_capability cap{};
    if (Ioctl(fd.Get(), VIDIOC_QUERYCAP, &cap) < 0) continue;
    // capabilities covers the whole physical device, while device_caps covers just this node.
    // Without the choice, a camera's metadata node could pass as a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    nodes.push_back({path, CString(cap.card, sizeof cap.card), CString(cap.bus_info, sizeof cap.bus_info)});
  }
  return nodes;
}

TV4l2Device::TV4l2Device() = default;

TV4l2Device::~TV4l2Device() { Close(); }

// Both descriptors stay in guards until the second one exists, so a failing eventfd also closes
// the device. The previous device is closed first, hence a failed Open leaves the object closed.
void TV4l2Device::Open(const std::string& path) {
  Close();
  TUniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) EOSError::RaiseLast(path);
  TUniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.Get() < 0) EOSError::RaiseLast("eventfd");
  fd_ = fd.Release();
  wakeFd_ = wake.Release();
  path_ = path;
}

void TV4l2Device::Close() {
  // Must come before the descriptors are closed, because stopping the stream and freeing the
  // buffers are ioctls on fd_.
  StopStreaming();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

std::vector<TV4l2PixelFormat> TV4l2Device::EnumPixelFormats() {
  std::vector<TV4l2PixelFormat> formats;
  // The driver ends the list by refusing an index; the bound stops a driver that never refuses.
  for (uint32_t index = 0; index < 256; ++index) {
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd_, VIDIOC_ENUM_FMT, &desc) < 0) break;
    formats.push_back({desc.pixelformat, (desc.flags & V4L2_FMT_FLAG_COMPRESSED) != 0,
                       CString(desc.description, sizeof desc.description)});
  }
  return formats;
}

// Discrete sizes come one per index, but a range is complete in a single answer, so the loop ends
// there. If the driver refuses index 0, the result is Discrete with an empty list.
TV4l2FrameSizes TV4l2Device::EnumFrameSizes(uint32_t fourcc) {
  TV4l2FrameSizes result;
  for (uint32_t index = 0; index < 1024; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = fourcc;
    if (Ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      result.Sizes.push_back({size.discrete.width, size.discrete.height});
    } else {
      result.Discrete = false;
      result.Min = {size.stepwise.min_width, size.stepwise.min_height};
      result.Max = {size.stepwise.max_width, size.stepwise.max_height};
      result.Step = {size.stepwise.step_width, size.stepwise.step_height};
      break;
    }
  }
  return result;
}

// Keeps just the two extremes of the listed intervals. For 1/30, 1/15 and 1/5 the result is
// Shortest 1/30 and Longest 1/5. A range supplies both ends at once and ends the loop.
TV4l2FrameIntervals TV4l2Device::EnumFrameIntervals(uint32_t fourcc, uint32_t width, uint32_t height) {
  TV4l2FrameIntervals result;
  auto seconds = [](const v4l2_fract& f) { return f.denominator ? double(f.numerator) / f.denominator : 0.0; };
  for (uint32_t index = 0; index < 256; ++index) {
    v4l2_frmivalenum ival{};
    ival.index = index;
    ival.pixel_format = fourcc;
    ival.width = width;
    ival.height = height;
    if (Ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    v4l2_fract shortest, longest;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      shortest = longest = ival.discrete;
    } else {
      shortest = ival.stepwise.min;
      longest = ival.stepwise.max;
    }
    // A zero denominator in the result means nothing has been stored yet, so the first valid
    // interval is taken without comparing; this also keeps the division from running on zero.
    if (shortest.denominator && (!result.Shortest.Denominator ||
                                 seconds(shortest) < double(result.Shortest.Numerator) / result.Shortest.Denominator))
      result.Shortest = {shortest.numerator, shortest.denominator};
    if (longest.denominator && (!result.Longest.Denominator ||
                                seconds(longest) > double(result.Longest.Numerator) / result.Longest.Denominator))
      result.Longest = {longest.numerator, longest.denominator};
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return result;
}

TV4l2Format TV4l2Device::GetFormat() {
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Ioctl(fd_, VIDIOC_G_FMT, &fmt) < 0) EOSError::RaiseLast("VIDIOC_G_FMT");
  return {fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.pixelformat, fmt.fmt.pix.bytesperline,
          fmt.fmt.pix.sizeimage};
}

int TV4l2Device::SetFormat(TV4l2Format& format) {
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = format.Width;
  fmt.fmt.pix.height = format.Height;
  fmt.fmt.pix.pixelformat = format.FourCC;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  // On refusal the caller's format stays as it was.
  if (Ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return errno;
  format = {fmt.fmt.pix.width, fmt.fmt.pix.height, fmt.fmt.pix.pixelformat, fmt.fmt.pix.bytesperline,
            fmt.fmt.pix.sizeimage};
  return 0;
}

bool TV4l2Device::HasControls() {
  v4l2_queryctrl ctrl{};
  // With no id beside it, the flag asks for the first control, whichever id that has.
  ctrl.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  return Ioctl(fd_, VIDIOC_QUERYCTRL, &ctrl) == 0;
}

int TV4l2Device::InputCount() {
  int count = 0;
  for (; count < 64; ++count) {
    v4l2_input input{};
    input.index = static_cast<uint32_t>(count);
    if (Ioctl(fd_, VIDIOC_ENUMINPUT, &input) < 0) break;
  }
  return count;
}

std::vector<TV4l2Control> TV4l2Device::QueryControls() {
  std::vector<TV4l2Control> controls;
  v4l2_queryctrl q{};
  // The flag asks for the next control above the given id, so starting from the bare flag yields
  // the first one.
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  // A driver that repeats itself cannot hold us: at most 256 controls.
  for (int n = 0; n < 256 && Ioctl(fd_, VIDIOC_QUERYCTRL, &q) == 0; ++n) {
    const bool usable = !(q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_INACTIVE)) &&
                        (q.type == V4L2_CTRL_TYPE_INTEGER || q.type == V4L2_CTRL_TYPE_BOOLEAN ||
                         q.type == V4L2_CTRL_TYPE_MENU || q.type == V4L2_CTRL_TYPE_INTEGER_MENU);
    if (usable) {
      TV4l2Control c;
      c.Id = q.id;
      c.Name.assign(reinterpret_cast<const char*>(q.name),
                    strnlen(reinterpret_cast<const char*>(q.name), sizeof q.name));
      c.Boolean = q.type == V4L2_CTRL_TYPE_BOOLEAN;
      c.Minimum = q.minimum;
      c.Maximum = q.maximum;
      // A step of zero or less becomes 1, so callers get a positive step.
      c.Step = q.step > 0 ? q.step : 1;
      c.Default = q.default_value;
      controls.push_back(std::move(c));
    }
    // The driver has replaced q.id with the id it found; setting the flag again moves on from
    // there. This also runs for skipped controls, otherwise the same one would be queried again.
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return controls;
}

int TV4l2Device::GetControl(uint32_t id, int32_t& value) {
  v4l2_control c{};
  c.id = id;
  // On failure value is left untouched.
  if (Ioctl(fd_, VIDIOC_G_CTRL, &c) < 0) return errno;
  value = c.value;
  return 0;
}

int TV4l2Device::SetControl(uint32_t id, int32_t value) {
  v4l2_control c{};
  c.id = id;
  c.value = value;
  return Ioctl(fd_, VIDIOC_S_CTRL, &c) < 0 ? errno : 0;
}

std::vector<TV4l2Input> TV4l2Device::EnumInputs() {
  std::vector<TV4l2Input> inputs;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_input input{};
    input.index = i;
    if (Ioctl(fd_, VIDIOC_ENUMINPUT, &input) < 0) break;
    TV4l2Input in;
    in.Index = i;
    in.Name.assign(reinterpret_cast<const char*>(input.name),
                   strnlen(reinterpret_cast<const char*>(input.name), sizeof input.name));
    in.Tuner = input.type == V4L2_INPUT_TYPE_TUNER;
    inputs.push_back(std::move(in));
  }
  return inputs;
}

int TV4l2Device::GetInput(int& index) {
  int value = 0;
  if (Ioctl(fd_, VIDIOC_G_INPUT, &value) < 0) return errno;
  index = value;
  return 0;
}

int TV4l2Device::SetInput(int index) {
  // The ioctl takes a pointer it may write through, so it gets a local copy.
  int value = index;
  return Ioctl(fd_, VIDIOC_S_INPUT, &value) < 0 ? errno : 0;
}

// Ends a running stream first, then requests, maps and queues the buffers before STREAMON, so the
// driver has somewhere to write from the start.
void TV4l2Device::StartStreaming(int bufferCount) {
  StopStreaming();
  v4l2_requestbuffers req{};
  // At least two buffers are requested, so the driver can fill one while the caller holds the
  // other; a bufferCount of 1 becomes 2.
  req.count = static_cast<uint32_t>(std::max(bufferCount, 2));
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (Ioctl(fd_, VIDIOC_REQBUFS, &req) < 0) EOSError::RaiseLast("VIDIOC_REQBUFS");
  try {
    if (req.count == 0) throw EOSError(ENOMEM, "VIDIOC_REQBUFS");
    // The driver may have changed req.count, so the loop follows its number and not bufferCount.
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Ioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) EOSError::RaiseLast("VIDIOC_QUERYBUF");
      void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (start == MAP_FAILED) EOSError::RaiseLast("mmap");
      // Recorded before queueing, so that UnmapBuffers also covers this mapping if QBUF fails.
      // Position i in the table equals the driver's buffer index, which DequeueFrame relies on.
      buffers_.push_back({start, buf.length});
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) EOSError::RaiseLast("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) EOSError::RaiseLast("VIDIOC_STREAMON");
  } catch (...) {
    // streaming_ is still false here, so the cleanup goes directly to the buffers.
    UnmapBuffers();
    throw;
  }
  streaming_ = true;
}

bool TV4l2Device::DequeueFrame(TV4l2Frame& frame, int timeoutMs) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int r;
  do {
    r = ::poll(fds, 2, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) EOSError::RaiseLast("poll");
  if (r == 0) return false;
  // Wake wins over a ready frame; that frame stays with the driver for a later call. Reading
  // resets the eventfd counter to zero, so the next poll waits again.
  if (fds[1].revents & POLLIN) {
    uint64_t value;
    (void)!::read(wakeFd_, &value, sizeof value);
    return false;
  }
  // An error raises only when no frame is ready, so buffers already filled can still be fetched
  // first.
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[0].revents & POLLIN)) throw EOSError(ENODEV, path_);
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  if (Ioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
    // The descriptor is non-blocking: EAGAIN means no buffer was ready after all, which is
    // reported like a time-out.
    if (errno == EAGAIN) return false;
    EOSError::RaiseLast("VIDIOC_DQBUF");
  }
  // The index comes from the driver and is checked before it selects a mapping.
  if (buf.index >= buffers_.size()) throw EOSError(EINVAL, "VIDIOC_DQBUF");
  frame.Index = buf.index;
  frame.Data = static_cast<const uint8_t*>(buffers_[buf.index].Start);
  // Capped at the mapped length, so readers stay inside the buffer: 700000 reported bytes in a
  // 614400-byte mapping become 614400.
  frame.BytesUsed = std::min<size_t>(buf.bytesused, buffers_[buf.index].Length);
  frame.Sequence = buf.sequence;
  frame.Error = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
  return true;
}

// Just frame.Index is used. Once queued, the driver may overwrite the memory behind frame.Data.
void TV4l2Device::RequeueFrame(const TV4l2Frame& frame) {
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  buf.index = frame.Index;
  if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) EOSError::RaiseLast("VIDIOC_QBUF");
}

// Can be called in any state: without a stream it skips STREAMOFF, and without buffers
// UnmapBuffers returns at once.
void TV4l2Device::StopStreaming() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  UnmapBuffers();
}

void TV4l2Device::UnmapBuffers() {
  if (buffers_.empty()) return;
  // The mappings go first, because a driver may refuse to free buffers that are still mapped.
  for (const Buffer& b : buffers_) ::munmap(b.Start, b.Length);
  buffers_.clear();
  // Releasing the buffers lets another program (or a later format change) use the device.
  v4l2_requestbuffers req{};
  // A count of zero asks the driver to free all buffers.
  req.count = 0;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (fd_ >= 0) Ioctl(fd_, VIDIOC_REQBUFS, &req);
}

// The eventfd counter keeps the write, so a Wake that comes just before DequeueFrame starts
// polling is not lost.
void TV4l2Device::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace vistrel
