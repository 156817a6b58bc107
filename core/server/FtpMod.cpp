/*
 * Drives one FTP session through libcurl. Public operations run their work in Locked, which holds
 * lock_, keeps status lines and the list-changed mark back, and calls the owner's callbacks once
 * the lock is free. Inside, Prepare clears the options of the kept handle and sets those of the
 * next request, the operation adds its own, and Run performs it. The operations share connected_,
 * currentDir_ and the listing. Settings come first, then Connect; before it the other operations
 * send nothing. Abort takes no lock, so another thread can call it during a transfer.
 */
#include "core/server/FtpMod.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/base/FileTools.h"
#include "core/base/LogCallback.h"
#include "core/platform/Errors.h"
#include "core/server/internal/CurlEasy.h"

namespace vistrel {

namespace {

// The next word after leading blanks; pos moves past it.
std::string NextWord(const std::string& line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

std::string RestOfLine(const std::string& line, size_t pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return line.substr(pos);
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SameTextAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "a/b\c.txt" -> "c.txt": peers and callers may use either separator.
std::string FilePart(const std::string& name) {
  const size_t sep = name.find_last_of("/\\");
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

// A name that goes into a command line of our own: a line break would start a
// second command.
void CheckCommandText(const std::string& text) {
  // The empty name is refused too, since InCurrentDir would turn it into the folder itself. Bytes
  // from 0x80 up pass, so names in UTF-8 are possible.
  if (text.empty() ||
      std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    throw Exception("Invalid file name");
}

// The folder of a "257" reply: "/a ""b""/c" in double quotes, quotes doubled.
bool ParsePwdReply(const std::string& replies, std::string& dir) {
  bool found = false;
  size_t pos = 0;
  while (pos < replies.size()) {
    size_t nl = replies.find('\n', pos);
    if (nl == std::string::npos) nl = replies.size();
    const std::string line = replies.substr(pos, nl - pos);
    pos = nl + 1;
    // The closing line of a reply has a blank after the code; "257-" lines are continuations. The
    // search goes on after a hit, so the last reply wins: in a fresh session libcurl's own PWD at
    // log-in comes ahead of the one asked for.
    if (line.compare(0, 4, "257 ") != 0) continue;
    const size_t open = line.find('"');
    if (open == std::string::npos) continue;
    std::string out;
    size_t i = open + 1;
    bool closed = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '"') {
        // Traced on "/a ""b""/c": the pair before b adds one quote and its second character is
        // skipped, the pair after b does the same, and the single quote at the end closes. The
        // result is /a "b"/c.
        if (i + 1 < line.size() && line[i + 1] == '"') {
          out += '"';
          ++i;
        } else {
          closed = true;
          break;
        }
      } else {
        out += line[i];
      }
    }
    if (closed) {
      dir = out;
      found = true;
    }
  }
  return found;
}

// Bytes from the server, kept up to a limit: past it the transfer ends (the server
// may send without end), and the caller sees that it was cut.
struct TLimitedSink {
  TMemoryStream* stream = nullptr;
  std::string* text = nullptr;
  int64_t limit = 0;
  int64_t received = 0;
  bool cut = false;
};

size_t WriteLimited(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<TLimitedSink*>(target);
  int64_t n = static_cast<int64_t>(size * count);
  // Reaching the limit exactly is no cut. With limit 100, 90 received and 20 arriving, 10 are
  // kept, cut is set and 0 goes back.
  if (sink->received + n > sink->limit) {
    sink->cut = true;
    n = sink->limit - sink->received;  // kept up to the limit exactly
  }
  sink->received += n;
  if (sink->stream) sink->stream->WriteBuffer(data, n);
  if (sink->text) sink->text->append(data, static_cast<size_t>(n));
  return sink->cut ? 0 : size * count;  // 0 ends the transfer (CURLE_WRITE_ERROR)
}

size_t ReadFromStream(char* buffer, size_t size, size_t count, void* stream) {
  return static_cast<size_t>(static_cast<TStream*>(stream)->Read(buffer, static_cast<int64_t>(size * count)));
}

// A value other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Run reports as an
// aborted transfer. This is how Abort reaches a running request.
int OnProgress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

}  // namespace

// Tells the two listing forms apart by the first word: digits once the dashes are gone means DOS,
// anything else Unix. "03-15-24 10:30AM <DIR> my files" gives Month 03, Day 15, TimeOrYear 10:30AM
// and Name "my files". Missing columns stay empty; a short line is no error.
TFtpListFileItem ParseFtpListLine(const std::string& rawLine) {
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  TFtpListFileItem item;
  size_t pos = 0;
  const std::string first = NextWord(line, pos);
  std::string digits = first;
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  if (IsDecimal(digits)) {
    item.DosForm = true;
    const size_t d1 = first.find('-');
    const size_t d2 = d1 == std::string::npos ? std::string::npos : first.find('-', d1 + 1);
    item.Month = first.substr(0, d1);
    // For 03-15-24, d1 is 2 and d2 is 5, so the day is the 2 characters from position 3. The third
    // number is not kept.
    if (d1 != std::string::npos) item.Day = first.substr(d1 + 1, d2 == std::string::npos ? d2 : d2 - d1 - 1);
    item.TimeOrYear = NextWord(line, pos);
    const std::string sizeOrDir = NextWord(line, pos);
    if (SameTextAscii(sizeOrDir, "<dir>")) {
      // Made-up Unix attributes, so that ListFilesLocked can tell a folder by its leading d in
      // both forms.
      item.Attributes = "drw-r--r--";
    } else {
      item.Attributes = "-rw-r--r--";
      item.Size = sizeOrDir;
    }
    // The whole rest: DOS names hold blanks as often as Unix ones do.
    item.Name = RestOfLine(line, pos);
    return item;
  }
  // Eight words come before the name in this form. "-rw-r--r-- 1 ftp ftp 1024 Jan 05 12:30 a
  // b.txt" gives Size 1024 and Name "a b.txt".
  item.Attributes = first;
  item.Links = NextWord(line, pos);
  item.Owner = NextWord(line, pos);
  item.Group = NextWord(line, pos);
  item.Size = NextWord(line, pos);
  item.Month = NextWord(line, pos);
  item.Day = NextWord(line, pos);
  item.TimeOrYear = NextWord(line, pos);
  item.Name = RestOfLine(line, pos);
  return item;
}

Tdm_ftp::Tdm_ftp() = default;

Tdm_ftp::~Tdm_ftp() {
  // Without this, the lock below would be waited for until a transfer on another thread ended by
  // itself.
  Abort();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  curl_.reset();  // sends QUIT on an open connection
}

// Runs one operation under the lock and reports afterwards: first the status lines, then the error
// text if reportError is set, then the list callback, and last the exception goes on to the
// caller. The callbacks run with the lock released, so they may call this object, and a slow one
// does not block other threads.
void Tdm_ftp::Locked(const std::function<void()>& work, bool reportError) {
  std::exception_ptr error;
  std::vector<std::string> lines;
  bool listChanged = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    lines.swap(pendingStatus_);
    // Taken and cleared together, so several list changes in one operation give one call, and the
    // next operation starts unmarked.
    listChanged = std::exchange(listChanged_, false);
  }
  const TFtpStatusCallback status = CopyUnderLock(lock_, statusCallback_);
  if (status) {
    for (const auto& line : lines) status(line);
    if (error && reportError) status(ExceptionMessage(error));
  }
  if (listChanged) {
    const TFtpListCallback list = CopyUnderLock(lock_, listCallback_);
    if (list) list(*this);
  }
  if (error) std::rethrow_exception(error);
}

void Tdm_ftp::SetEngine(uint8_t engine) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!connected_) engine_ = engine;
}

uint8_t Tdm_ftp::Engine() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return engine_;
}

void Tdm_ftp::SetConnection(const std::string& host, const std::string& user, bool passive, int32_t port,
                            const std::string& password) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Unlike SetEngine and SetInterceptMode, this one throws during a session. The checks come
  // before the assignment, so a refused call leaves the old values.
  if (connected_) throw Exception("Cannot set ftp properties");
  // They go into the USER and PASS lines: a line break would add a command.
  for (const std::string* text : {&user, &password}) {
    if (text->find_first_of("\r\n") != std::string::npos) throw Exception("Invalid FTP user or password");
  }
  connection_ = TConnection{host, user, password, port, passive};
}

void Tdm_ftp::SetProxy(const std::string& host, const std::string& user, int32_t port, const std::string& password) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!connected_) proxy_ = TProxy{host, user, password, port};
}

void Tdm_ftp::SetInterceptMode(uint8_t mode) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!connected_ && mode <= kInterceptSsl) intercept_ = mode;
}

void Tdm_ftp::SetListCallback(TFtpListCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  listCallback_ = std::move(callback);
}

void Tdm_ftp::SetStatusCallback(TFtpStatusCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  statusCallback_ = std::move(callback);
}

void Tdm_ftp::SetTimeouts(int64_t connectMs, int64_t responseMs) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  connectTimeoutMs_ = connectMs;
  responseTimeoutMs_ = responseMs;
}

void Tdm_ftp::SetCaFile(const std::string& caFile) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  caFile_ = caFile;
}

bool Tdm_ftp::IsConnected() const {
  // Waits as long as an operation on another thread holds the lock, which can be a whole transfer.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return connected_;
}

std::string Tdm_ftp::GetCurrentDir() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return connected_ ? currentDir_ : std::string();
}

std::vector<std::string> Tdm_ftp::RawListing() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return raw_;
}

std::vector<TFileFtpItem> Tdm_ftp::Entries() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Copies of the entries still point to this object through Owner, so that pointer is good only
  // while the object lives.
  return entries_;
}

void Tdm_ftp::GetDirectories(std::vector<std::string>& list) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& e : entries_) {
    if (e.IsDirectory()) list.push_back(e.Name);
  }
}

void Tdm_ftp::CheckEngine() const {
  if (engine_ != kEngineCurl) throw Exception("Capability is not supported");
}

std::string Tdm_ftp::Url(const std::string& path) const {
  // Absolute paths ("%2F" first) with one CWD to the whole folder: the result never
  // depends on where an earlier request left the session.
  std::string url = intercept_ == kInterceptSsl ? "ftps://" : "ftp://";
  url += connection_.host + ":" + std::to_string(connection_.port) + "/";
  // No path: no folder change at all (commands of our own, the log-in).
  if (path.empty()) return url;
  // The encoded slash makes the path start at the root. "/pics/a b.txt" becomes
  // "%2Fpics/a%20b.txt", and the same path without its leading slash gives the same.
  url += "%2F";
  size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    const bool isLast = slash == std::string::npos;
    if (isLast) slash = path.size();
    const std::string segment = path.substr(pos, slash - pos);
    // Each segment is escaped on its own so that the slashes between them survive. The handle must
    // exist already, which is why Prepare creates it before calling Url.
    char* escaped = curl_easy_escape(curl_->Handle(), segment.c_str(), static_cast<int>(segment.size()));
    if (!escaped) throw Exception("Out of memory");
    url += escaped;
    curl_free(escaped);
    // A slash at the end of the path is kept this way, and libcurl takes such a URL as a folder
    // rather than a file.
    if (!isLast) url += '/';
    pos = slash + 1;
  }
  return url;
}

// "/pics" and "a.txt" give "/pics/a.txt", "/" and "a.txt" give "/a.txt", and a name that starts
// with a slash is returned as it is.
std::string Tdm_ftp::InCurrentDir(const std::string& name) const {
  if (!name.empty() && name[0] == '/') return name;
  if (currentDir_.empty() || currentDir_.back() == '/') return currentDir_ + name;
  return currentDir_ + "/" + name;
}

TCurlEasy& Tdm_ftp::Prepare(const std::string& path) {
  // The host goes into the URL unescaped, so characters that would end it or start another part
  // are refused. With the colon and brackets out, IPv6 literals are refused as well.
  for (char c : connection_.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || std::strchr("/\\@?#:[]", c) != nullptr)
      throw Exception("Invalid FTP server: " + connection_.host);
  }
  if (!curl_) curl_ = std::make_unique<TCurlEasy>();
  TCurlEasy& curl = *curl_;
  // Drops options of the last request, such as CURLOPT_NOBODY or a command list that has been
  // freed since. libcurl keeps the open connection over a reset, so the session goes on.
  curl.Reset();
  const std::string url = Url(path);
  curl.Set(CURLOPT_URL, url.c_str());
  curl.Set(CURLOPT_PATH_AS_IS, 1L);  // ".." goes to the server, not into the URL parser
  curl.Set(CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl.Set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // No user: libcurl logs in as "anonymous".
  if (!connection_.user.empty()) {
    curl.Set(CURLOPT_USERNAME, connection_.user.c_str());
    curl.Set(CURLOPT_PASSWORD, connection_.password.c_str());
  }
  if (!connection_.passive) curl.Set(CURLOPT_FTPPORT, "-");
  curl.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
  // The options below take whole seconds, so milliseconds are rounded up: 1500 gives 2499 / 1000 =
  // 2. The floor of 1 keeps a 0 from switching the low-speed check off.
  const long responseSeconds = static_cast<long>(std::max<int64_t>(1, (responseTimeoutMs_ + 999) / 1000));
  curl.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT, responseSeconds);
  // Less than 1 byte per second for that long counts as a stall and ends the transfer; there is no
  // limit on the total time.
  curl.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.Set(CURLOPT_LOW_SPEED_TIME, responseSeconds);
  // libcurl calls the progress function only with this at 0; otherwise Abort would have no effect
  // on a transfer.
  curl.Set(CURLOPT_NOPROGRESS, 0L);
  curl.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl.Set(CURLOPT_XFERINFODATA, &abort_);
  if (intercept_ == kInterceptSsl) {
    curl.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!caFile_.empty()) curl.Set(CURLOPT_CAINFO, caFile_.c_str());
  }
  const bool protocolLog = intercept_ == kInterceptLog;
  curl.SetTrace([this, protocolLog](TCurlTrace kind, const std::string& line) {
    if (kind == TCurlTrace::Info) return;
    if (kind == TCurlTrace::Received && line.compare(0, 4, "220 ") == 0) {
      char* local = nullptr;
      curl_easy_getinfo(curl_->Handle(), CURLINFO_LOCAL_IP, &local);
      Status(std::string("Connected to ") + (local ? local : ""));
      Status("Server " + ReplyText(line));
    }
    if (!protocolLog) return;
    if (kind == TCurlTrace::Sent) {
      // The password never reaches a log.
      if (line.size() >= 5 && SameTextAscii(line.substr(0, 5), "PASS ")) {
        Status("Sent: PASS ***");
        return;
      }
      Status("Sent: " + line);
    } else {
      Status("Recv: " + line);
    }
  });
  return curl;
}

void Tdm_ftp::Run(TCurlEasy& curl) {
  // A request left from an earlier Abort or Disconnect would otherwise end this transfer at once.
  abort_ = false;
  const CURLcode code = curl.Perform();
  if (code == CURLE_ABORTED_BY_CALLBACK) throw Exception("Transfer aborted");
  if (code != CURLE_OK) curl.Raise(code);
}

void Tdm_ftp::Connect() {
  Locked(
      [this] {
        if (connected_) return;
        CheckEngine();
        // Logs in; libcurl asks for the entry folder (PWD) on every new session.
        TCurlEasy& curl = Prepare("");
        curl.Set(CURLOPT_NOBODY, 1L);
        try {
          Run(curl);
        } catch (...) {
          // A handle whose log-in failed is thrown away, so the next Connect starts with a new
          // one.
          curl_.reset();
          throw;
        }
        char* entry = nullptr;
        curl_easy_getinfo(curl.Handle(), CURLINFO_FTP_ENTRY_PATH, &entry);
        currentDir_ = entry && *entry ? entry : "/";
        // Set before the listing, since ListFilesLocked returns early without it.
        connected_ = true;
        ListFilesLocked();
      },
      true);
}

void Tdm_ftp::Abort() {
  // Without the lock: the transfer to abort holds it.
  abort_ = true;
}

void Tdm_ftp::Disconnect() {
  // Ends a transfer on another thread, which would keep Locked waiting for the lock.
  Abort();
  Locked(
      [this] {
        if (!connected_) return;
        connected_ = false;
        curl_.reset();  // QUIT and close
        currentDir_.clear();
        ListFilesLocked();
      },
      false);
}

void Tdm_ftp::ChangeDir(const std::string& folder) {
  Locked(
      [this, &folder] {
        if (!connected_ || folder == currentDir_) return;
        std::string target = InCurrentDir(folder);
        if (target.empty() || target.back() != '/') target += '/';
        TCurlEasy& curl = Prepare(target);
        curl.Set(CURLOPT_NOBODY, 1L);
        // The server says where the change led ("..", links).
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> post(curl_slist_append(nullptr, "PWD"),
                                                                         &curl_slist_free_all);
        // Runs after the folder change. libcurl does not copy the list, so post has to live until
        // Run is over.
        curl.Set(CURLOPT_POSTQUOTE, post.get());
        Run(curl);
        std::string dir;
        // From /a/b, ".." makes the target "/a/b/../" and the server may answer "/a". If no reply
        // can be read, the target itself is kept. A failed change has thrown in Run, leaving
        // currentDir_ as it was.
        currentDir_ = ParsePwdReply(curl.Replies(), dir) ? dir : target;
        ListFilesLocked();
      },
      false);
}

void Tdm_ftp::MakeDir(const std::string& name) {
  Locked(
      [this, &name] {
        CheckEngine();
        if (!connected_) return;
        CheckCommandText(name);
        TCurlEasy& curl = Prepare("");
        curl.Set(CURLOPT_NOBODY, 1L);
        // Quoted commands run after the log-in, and the empty path given to Prepare means no CWD.
        // Unlike in Delete, the name may contain folders.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> quote(
            curl_slist_append(nullptr, ("MKD " + InCurrentDir(name)).c_str()), &curl_slist_free_all);
        curl.Set(CURLOPT_QUOTE, quote.get());
        Run(curl);
        ListFilesLocked();
      },
      false);
}

void Tdm_ftp::Delete(const std::string& name) {
  // Cut to the last part, so the file is looked for in the current folder, whatever path the
  // caller gives.
  const std::string file = FilePart(name);
  Locked(
      [this, &file] {
        CheckEngine();
        if (!connected_) return;
        CheckCommandText(file);
        TCurlEasy& curl = Prepare("");
        curl.Set(CURLOPT_NOBODY, 1L);
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> quote(
            curl_slist_append(nullptr, ("DELE " + InCurrentDir(file)).c_str()), &curl_slist_free_all);
        curl.Set(CURLOPT_QUOTE, quote.get());
        Run(curl);
        const auto gone = std::find_if(entries_.begin(), entries_.end(),
                                       [&file](const TFileFtpItem& e) { return SameTextAscii(e.Name, file); });
        if (gone != entries_.end()) entries_.erase(gone);
      },
      false);
}

void Tdm_ftp::Download(const std::string& path, TMemoryStream& into, bool textMode, int64_t limit) {
  TCurlEasy& curl = Prepare(path);
  // The type of the upload: ASCII comes back with the local line ends again.
  curl.Set(CURLOPT_TRANSFERTEXT, textMode ? 1L : 0L);
  TLimitedSink sink;
  sink.stream = &into;
  sink.limit = limit;
  curl.Set(CURLOPT_WRITEFUNCTION, &WriteLimited);
  curl.Set(CURLOPT_WRITEDATA, &sink);
  try {
    Run(curl);
  } catch (...) {
    // Longer than it can be: what arrived is enough to tell that it differs.
    if (!sink.cut) throw;
  }
}

// Stores the stream from its start as a file in the current folder and, with verify, reads it back
// and compares. The listing is not refreshed, so Entries shows a new file only after the next
// listing.
void Tdm_ftp::Upload(TStream& stream, const std::string& name, bool textMode, bool verify) {
  const std::string file = FilePart(name);
  Locked(
      [this, &stream, &file, textMode, verify] {
        CheckEngine();
        if (!connected_) return;
        CheckCommandText(file);
        const std::string path = InCurrentDir(file);
        TCurlEasy& curl = Prepare(path);
        stream.SetPosition(0);
        curl.Set(CURLOPT_UPLOAD, 1L);
        curl.Set(CURLOPT_TRANSFERTEXT, textMode ? 1L : 0L);
        curl.Set(CURLOPT_READFUNCTION, &ReadFromStream);
        curl.Set(CURLOPT_READDATA, &stream);
        curl.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream.GetSize()));
        Run(curl);
        if (!verify) return;
        TMemoryStream back;
        // One block more than sent shows a longer copy; the rest need not come.
        Download(path, back, textMode, stream.GetSize() + static_cast<int64_t>(kCompareBlock));
        stream.SetPosition(0);
        back.SetPosition(0);
        char a[kCompareBlock];
        char b[kCompareBlock];
        for (;;) {
          const int64_t na = stream.Read(a, kCompareBlock);
          const int64_t nb = back.Read(b, kCompareBlock);
          // A shorter copy shows here, and so does a longer one, by a fuller last block or an
          // extra one. Both reading 0 ends the loop, so an empty file passes.
          if (na != nb) throw Exception("Buffer compared length do not match");
          if (na == 0) break;
          if (std::memcmp(a, b, static_cast<size_t>(na)) != 0) throw Exception("Source and destination do not match");
        }
      },
      true);
}

void Tdm_ftp::ListFiles() {
  Locked([this] { ListFilesLocked(); }, false);
}

// Has to be called from within Locked: it relies on the lock and on listChanged_ being picked up
// there.
void Tdm_ftp::ListFilesLocked() {
  raw_.clear();
  entries_.clear();
  // Set before anything can fail, so the owner also hears of a list that became empty through an
  // error or a disconnect.
  listChanged_ = true;
  if (!connected_) return;
  std::string dir = currentDir_;
  if (dir.empty() || dir.back() != '/') dir += '/';
  TCurlEasy& curl = Prepare(dir);
  std::string text;
  curl.Set(CURLOPT_TRANSFERTEXT, 1L);
  TLimitedSink sink;
  sink.text = &text;
  sink.limit = kMaxListing;
  curl.Set(CURLOPT_WRITEFUNCTION, &WriteLimited);
  curl.Set(CURLOPT_WRITEDATA, &sink);
  try {
    Run(curl);
  } catch (...) {
    // A cut reaches this point as a write error, so the text names the real cause. Unlike in
    // Download, a cut transfer is a failure here, and the lists stay empty.
    if (sink.cut) throw Exception("FTP listing is longer than 64 MiB");
    throw;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Lines that name no file are kept here too, so indexes into raw_ need not match those of
    // entries_.
    raw_.push_back(line);
    const TFtpListFileItem item = ParseFtpListLine(line);
    // "total 12" and the like name no file.
    if (item.Name.empty()) continue;
    TFileFtpItem entry;
    entry.Owner = this;
    entry.Name = item.Name;
    if (!item.Attributes.empty() && (item.Attributes[0] == 'd' || item.Attributes[0] == 'D')) {
      entry.Flags = kFtpItemDirectory;
    } else {
      // A number below 19 digits fits: the largest 64-bit value, 9223372036854775807, has 19, and
      // stoll throws past it. A longer or non-decimal size counts as 0.
      entry.Size = IsDecimal(item.Size) && item.Size.size() < 19 ? std::stoll(item.Size) : 0;
    }
    entries_.push_back(entry);
  }
}

}  // namespace vistrel
