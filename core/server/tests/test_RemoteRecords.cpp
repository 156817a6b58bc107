// Record files of a server read over the remote-console protocol, against the real
// service on loopback: the read window's offsets and lengths, a file that grows while
// it is read, a server that stops answering (a late reply is not taken for the next
// one), and the remote player listing and playing a record.
#include "core/server/RemoteRecords.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>

#include "RwcConsole.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RwcClient.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// MakeRecord stamps frame i with T0 + i * 100, so the last of 120 frames is at T0 + 11900.
constexpr int64_t T0 = 63842342400000LL;

// A std::mt19937 gives the same sequence for the same seed, so a test can compare what it reads
// with the string it wrote. As the bytes are random, a read served from a wrong offset does not
// match.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// The stream is closed, and so flushed, when the function returns; the server can read the whole
// file from then on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The shade must lie in 0 to 255, since the casts to uint8_t would wrap other values. The 64 by 48
// pixels are the size that the player test expects back.
std::string JpegOf(int shade) {
  TPicture p(64, 48);
  p.Fill(static_cast<uint8_t>(shade), static_cast<uint8_t>(255 - shade), 90);
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// A record of camera "Gate-1" with `frames` frames, each of another shade.
void MakeRecord(const std::string& path, int frames) {
  TIndexedFileJpegMultiFrameStream s;
  s.Open(path, jsmCreate);
  for (int i = 0; i < frames; ++i) {
    // The shades step by 3 and wrap at 256: frame 85 gets 255 and frame 86 gets 2. As 3 and 256
    // share no factor, no shade repeats within 256 frames.
    const std::string j = JpegOf(i * 3 % 256);
    TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
    s.WriteCameraFrame(js, "Gate-1", nullptr, T0 + i * 100);
  }
  s.Close();
}

// False means that the condition did not come to hold within the timeout; the caller decides
// whether that ends the test.
bool Pump(const std::function<bool()>& until, int timeoutMs = 15000) {
  return PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
}

// In the first case the start is 300000 - 262144 = 37856 and the end is 300000 + 524288 = 824288.
// In the last one the start would be negative and becomes 0, while the end is 100 + 600000 =
// 600100, because the count exceeds the 524288 bytes ahead. The two files of 100000 bytes show the
// end held to the file's size.
TEST(RemoteReadWindow, FromTheReadPositionBackAndAhead) {
  struct Case {
    int64_t position, count, size, start, end;
  };
  const Case cases[] = {
      {300000, 100, 2000000, 37856, 824288},  // 256 KB behind, 512 KB ahead
      {0, 100000, 100000, 0, 100000},         // never longer ahead than the file
      {0, 100, 100000, 0, 100000},
      {100, 600000, 10000000, 0, 600100},  // a read longer than 512 KB is fetched whole
  };
  for (const Case& c : cases) {
    const TRemoteReadWindow w = RemoteReadWindow(c.position, c.count, c.size);
    EXPECT_EQ(w.Start, c.start) << c.position;
    EXPECT_EQ(w.End, c.end) << c.position;
  }
}

// A client of the console login connected to the port (a failure is the test's).
std::unique_ptr<TRwcClient> Connected(uint16_t port, const std::string& login = "admin",
                                      const std::string& password = "secret") {
  auto client = std::make_unique<TRwcClient>(nullptr, false, login, password);
  client->SetConnection("127.0.0.1", login, password, port);
  client->Connect();
  // An ASSERT cannot be used in a function that returns a value, so an unconnected client is still
  // returned. Tests that cannot go on without the connection check IsConnected again. A wrong
  // password passes here too: the connection comes up and the refusal shows only on a request.
  EXPECT_TRUE(Pump([&] { return client->IsConnected(); }));
  return client;
}

class RemoteRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream's waits dispatch the window messages of the main thread, as in the viewer.
    MessageLoop::SetMainThread();
    // The record folder is a subfolder of the temporary one and has to be created before the tests
    // write records into it.
    core_.storageDir = dir_.Path() + "/frms";
    ::mkdir(core_.storageDir.c_str(), 0700);
    server_ = StartLoopbackRwcServer(core_);
    // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown checks
    // server_ for null.
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Deactivate();
    if (HasFailure())
      for (const auto& line : core_.Lines()) std::cerr << "server: " << line << "\n";
  }
  std::string Stored(const std::string& name) const { return core_.storageDir + "/" + name; }

  // Members are destroyed in reverse order: the server goes first, then the core it was started
  // on, then the folder with the records.
  TempDir dir_;
  TFakeRwcCore core_;
  std::unique_ptr<TRwcServer> server_;
};

TEST_F(RemoteRecordsTest, AReadFetchesItsWindowOnceAndServesTheNextReadsFromIt) {
  const std::string bytes = RandomBytes(2000000, 1);
  WriteFile(Stored("VTS20240101000000000.jfs"), bytes);
  auto client = Connected(server_->Port());
  TProtocolClientStream stream(*client);
  // Open reports through its result: empty text is success, anything else is the error.
  ASSERT_EQ(stream.Open("VTS20240101000000000.jfs"), "");
  EXPECT_EQ(stream.GetSize(), 2000000);
  EXPECT_EQ(stream.Seek(300000, SeekOrigin::Begin), 300000);
  std::string got(100, '\0');
  ASSERT_EQ(stream.Read(got.data(), 100), 100);
  EXPECT_EQ(got, bytes.substr(300000, 100));
  // Opening adds nothing to this count; the one request is the fetch of the window around 300000.
  EXPECT_EQ(stream.RequestCount(), 1);
  EXPECT_EQ(stream.WindowStart(), 37856);
  // 786432 is 262144 behind plus 524288 ahead, so the window ends at 824288.
  EXPECT_EQ(stream.WindowEnd(), 37856 + 786432);
  // Inside the window, behind and ahead: nothing is sent.
  stream.Seek(40000, SeekOrigin::Begin);
  ASSERT_EQ(stream.Read(got.data(), 100), 100);
  EXPECT_EQ(got, bytes.substr(40000, 100));
  EXPECT_EQ(stream.RequestCount(), 1);
  // Across the window's end: the rest comes with the next window.
  stream.Seek(824238, SeekOrigin::Begin);
  // The read covers 824238 to 824338 and the window ends at 824288: 50 bytes come from the old
  // window and 50 from the next. The caller still gets all 100 from one call, at the price of a
  // single further request.
  ASSERT_EQ(stream.Read(got.data(), 100), 100);
  EXPECT_EQ(got, bytes.substr(824238, 100));
  EXPECT_EQ(stream.RequestCount(), 2);
  // The end of the file: a read stops there.
  EXPECT_EQ(stream.Seek(5, SeekOrigin::End), 2000000);
  // The seek past the end was held to the file's size, so nothing is left to read; that gives 0
  // and not an exception.
  EXPECT_EQ(stream.Read(got.data(), 100), 0);
}

TEST_F(RemoteRecordsTest, AReadAtTheStartOfASmallFileAsksForTheWholeFile) {
  const std::string bytes = RandomBytes(100000, 2);
  WriteFile(Stored("VTS20240101000000001.jfs"), bytes);
  auto client = Connected(server_->Port());
  TProtocolClientStream stream(*client);
  ASSERT_EQ(stream.Open("VTS20240101000000001.jfs"), "");
  std::string got(100, '\0');
  // Without a seek the read starts at 0. The window would reach 524288 but is held to the 100000
  // bytes of the file.
  ASSERT_EQ(stream.Read(got.data(), 100), 100);
  EXPECT_EQ(stream.WindowStart(), 0);
  EXPECT_EQ(stream.WindowEnd(), 100000);
  EXPECT_EQ(got, bytes.substr(0, 100));
}

TEST_F(RemoteRecordsTest, AFileThatGrowsIsReadAsLongAsItWasWhenOpened) {
  const std::string bytes = RandomBytes(100000, 3);
  const std::string path = Stored("VTS20240101000000002.jfs");
  WriteFile(path, bytes);
  auto client = Connected(server_->Port());
  TProtocolClientStream stream(*client);
  ASSERT_EQ(stream.Open("VTS20240101000000002.jfs"), "");
  {
    // The inner block closes this stream, so the 50000 added bytes are in the file before the next
    // read is sent.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string more = RandomBytes(50000, 4);
    out.write(more.data(), static_cast<std::streamsize>(more.size()));
  }
  stream.Seek(99990, SeekOrigin::Begin);
  std::string got(20, '\0');
  // The size taken at Open is still 100000, so of the 20 bytes wanted from 99990 only 10 are
  // delivered, although the file on disk now holds more.
  ASSERT_EQ(stream.Read(got.data(), 20), 10);
  EXPECT_EQ(got.substr(0, 10), bytes.substr(99990, 10));
  // Opened again, the stream sees the grown file.
  ASSERT_EQ(stream.Open("VTS20240101000000002.jfs"), "");
  EXPECT_EQ(stream.GetSize(), 150000);
}

TEST_F(RemoteRecordsTest, AMissingFileAndANameThatIsNoRecordAreTheServersErrors) {
  auto client = Connected(server_->Port());
  TProtocolClientStream stream(*client);
  EXPECT_EQ(stream.Open("VTS20240101000000009.jfs"),
            "Cannot open file \"VTS20240101000000009.jfs\": No such file or directory");
  // The same stream is used again after a failed Open; a failure does not bar a further attempt.
  EXPECT_EQ(stream.Open("notes.txt"), "Invalid file name");
  // TRemoteFrameStream sits on the same client but reports a failed Open by throwing, where
  // TProtocolClientStream returns the text.
  TRemoteFrameStream frames(*client, nullptr, nullptr);
  EXPECT_THROW(frames.Open("VTS20240101000000009.jfs", jsmRead), Exception);
}

TEST_F(RemoteRecordsTest, TheRemotePlayerListsAndPlaysTheServersRecord) {
  MakeRecord(Stored("VTS20240101120000000.jfs"), 120);
  WriteFile(Stored("notes.txt"), "x");
  auto client = Connected(server_->Port());
  // The counter is atomic and the names are guarded by a mutex, so the test does not depend on
  // which thread runs the callbacks.
  std::atomic<int> loads{0};
  TViewerRemoteModule player(
      *client, "", nullptr, [&](TProtocolClientStream&) { ++loads; }, nullptr);
  std::mutex m;
  std::vector<std::string> names;
  player.SetOnFileList([&](TViewerModule&, std::unique_ptr<TRecordFileList> list) {
    std::lock_guard<std::mutex> g(m);
    for (auto& item : *list) names.push_back(item.Name);
  });
  // The argument has no effect on the result: the list holds the server's records. WaitIdle must
  // come before the names are looked at, because the list arrives through the callback.
  player.ListDirectory("ignored");
  ASSERT_TRUE(player.WaitIdle(15000));
  {
    std::lock_guard<std::mutex> g(m);
    // notes.txt lies in the same folder and must not be listed.
    EXPECT_EQ(names, std::vector<std::string>{"VTS20240101120000000.jfs"});
  }
  player.OpenFile("VTS20240101120000000.jfs", "");
  ASSERT_TRUE(player.WaitIdle(15000));
  std::vector<std::string> cameras;
  player.GetCameraNames(cameras);
  EXPECT_EQ(cameras, std::vector<std::string>{"Gate-1"});
  EXPECT_EQ(player.GetFrameNumber(), 1);
  TPicture picture;
  int w = 0, h = 0;
  ASSERT_TRUE(player.GetCurrentPicture(picture, w, h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // Frame 100 lies past the first window's index walk.
  ASSERT_TRUE(player.GotoFrame(100));
  ASSERT_TRUE(player.WaitIdle(15000));
  // GotoFrame counts from 0 and GetFrameNumber from 1, so frame 100 is reported as 101, just as
  // the freshly opened record stands at 1.
  EXPECT_EQ(player.GetFrameNumber(), 101);
  EXPECT_GT(loads.load(), 0);
  EXPECT_THROW(player.CopyFile("a", "b"), Exception);
}

TEST_F(RemoteRecordsTest, EveryRequestCarriesTheLoginAWrongOneGetsNoListAndIsToldSo) {
  MakeRecord(Stored("VTS20240101120000000.jfs"), 3);
  auto client = Connected(server_->Port(), "admin", "wrong");
  TRemoteRecordTimeouts timeouts;
  // No list will come for this login, so the wait for it is cut to half a second.
  timeouts.ListMs = 500;
  TViewerRemoteModule player(*client, "", nullptr, nullptr, nullptr, timeouts);
  TRecordFileList list;
  bool cancelled = false;
  try {
    player.ListRecordFiles("", list, cancelled);
    ADD_FAILURE() << "a list without a login";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "The server 127.0.0.1 refused the login (wrong user or password) or does not answer");
  }
  // A second client with the right password gets its list from the same server, so the refusal
  // concerned the first login only. The list object is the one used in the refused call, and it
  // ends up with exactly one record.
  auto good = Connected(server_->Port());
  TViewerRemoteModule goodPlayer(*good, "", nullptr, nullptr, nullptr);
  EXPECT_TRUE(goodPlayer.ListRecordFiles("", list, cancelled));
  ASSERT_EQ(list.size(), 1u);
}

TEST(RemoteServerText, IsOneBoundedLineCutOnACharactersBoundary) {
  EXPECT_EQ(BoundServerText("Invalid file name"), "Invalid file name");
  // Each control character becomes one space, so the pair \r\n leaves two.
  EXPECT_EQ(BoundServerText("two\r\nlines\tand a tab"), "two  lines and a tab");
  const std::string exact(kServerTextMaxBytes, 'x');
  EXPECT_EQ(BoundServerText(exact), exact);
  // A text of exactly the limit stays whole. One byte more and the dots have to fit inside the
  // limit, which leaves kServerTextMaxBytes - 3 bytes of the text.
  EXPECT_EQ(BoundServerText(exact + "y"), std::string(kServerTextMaxBytes - 3, 'x') + "...");
  // "ž" is two bytes: a cut inside it keeps neither.
  const std::string czech = std::string(kServerTextMaxBytes - 4, 'x') + "žžž";
  // The input is 2 bytes over the limit. Keeping kServerTextMaxBytes - 3 bytes would take the
  // first half of a "ž", so the cut moves back one byte and the result is one byte shorter than
  // the limit.
  EXPECT_EQ(BoundServerText(czech), std::string(kServerTextMaxBytes - 4, 'x') + "...");
  EXPECT_EQ(BoundServerText(std::string(16 << 20, 'e')).size(), kServerTextMaxBytes);
}

// A server that answers the nth remote-console request (frame 80; the first by default)
// with `reply`, the inner payload of type `innerType`, and then keeps the connection open.
std::unique_ptr<ScriptedPeer> HostileServer(int32_t innerType, int32_t code, std::string reply, int nth = 1) {
  // The script runs on after this function has returned, so it holds its own copies of the values
  // and owns the reply.
  return std::make_unique<ScriptedPeer>([innerType, code, reply = std::move(reply), nth](PeerSocket& peer) {
    for (int seen = 0;;) {
      const std::string header = peer.Read(62, 10000);
      // A short read means that the client closed or sent nothing for 10 seconds; the script then
      // ends.
      if (header.size() < 62) return;
      // Reads four bytes as a little-endian number by starting from the highest one: 50 00 00 00
      // in hex gives 80.
      auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[at + i]);
        return v;
      };
      const uint32_t command = u32(26), length = u32(30);
      // The reply has to carry the id of its request, since the client matches replies to requests
      // by it.
      const int32_t answerId = static_cast<int32_t>(u32(46));
      // The payload is read even when the request will not be answered; otherwise the next header
      // would be taken from the middle of it.
      if (peer.Read(length, 10000).size() < length) return;
      // The test for 80 comes first, so other frames are not counted. With nth = 2 the first
      // request of type 80 is swallowed and the second one answered.
      if (command != 80 || ++seen < nth) continue;
      peer.Send(RwcFrame(80, Envelope("", innerType, reply, code, "", 1), answerId));
      // Closing right after the reply would show the client a lost connection; the script waits
      // for the client to leave first.
      peer.WaitClosed(30000);
      return;
    }
  });
}

// Uses the program's own list writer, so that a reply can be well formed and still hold names that
// are no record files.
std::string ListBytes(const std::vector<std::string>& names) {
  TVrmJpgsFileList list;
  list.Names = names;
  TMemoryStream s;
  list.WriteToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

TEST(RemoteRecordsHostile, NamesThatCannotBeRecordFilesAreLeftOutAndAnUnreadableListIsSaidToBeOne) {
  MessageLoop::SetMainThread();
  struct Case {
    std::string reply;
    std::vector<std::string> kept;
    std::string error;
  };
  const std::string good = "VTS20240101120000000.jfs";
  // A name of exactly the limit is the longest that is kept. Of the others in the list, the 256
  // KiB name, the empty one and the one with a slash are dropped.
  const std::string longest(kRecordNameMaxBytes, 'n');
  const std::string whole = ListBytes({good, std::string(256 << 10, 'n'), longest, "", "a/b.jfs"});
  const std::vector<Case> cases = {
      {whole, {good, longest}, ""},
      // Cut inside the long name: the list cannot be read.
      {whole.substr(0, 1000), {}, "The server 127.0.0.1 sent a list of records that cannot be read"},
  };
  for (const Case& c : cases) {
    // Each case needs a new server, because the script answers one request and then only waits for
    // the close.
    auto server = HostileServer(17, SCMD_JPGS_LIST, c.reply);
    const auto connected = Connected(server->Port());
    ASSERT_TRUE(connected->IsConnected());
    TRwcClient& client = *connected;
    TViewerRemoteModule player(client, "", nullptr, nullptr, nullptr);
    TRecordFileList list;
    bool cancelled = false;
    std::string error;
    try {
      player.ListRecordFiles("", list, cancelled);
    } catch (const Exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item.Name);
    // In the cut list the good name comes first and is complete, yet nothing is kept: an
    // unreadable list gives an error and no partial result.
    EXPECT_EQ(names, c.kept);
    client.Disconnect();
  }
}

TEST(RemoteRecordsHostile, AServerThatAnswersButSendsNoListInTimeIsSaidToBeLate) {
  MessageLoop::SetMainThread();
  // The list goes unanswered; the read of nothing that follows is answered.
  TProtoStreamData read;
  // Even an error is an answer. It shows that the server is there and takes the login, so the
  // message blames the late list and not the login, unlike the test with the wrong password.
  read.ErrorText = "Remote file not opened";
  TMemoryStream bytes;
  read.WriteToStream(bytes);
  auto server = HostileServer(18, SCMD_PROTOSTMREAD, std::string(bytes.Bytes().begin(), bytes.Bytes().end()), 2);
  const auto connected = Connected(server->Port());
  ASSERT_TRUE(connected->IsConnected());
  TRwcClient& client = *connected;
  TRemoteRecordTimeouts timeouts;
  timeouts.ListMs = 300;
  TViewerRemoteModule player(client, "", nullptr, nullptr, nullptr, timeouts);
  TRecordFileList list;
  bool cancelled = false;
  try {
    player.ListRecordFiles("", list, cancelled);
    ADD_FAILURE() << "a list that never came";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "The server 127.0.0.1 did not send its list of records within 300 ms");
  }
  client.Disconnect();
}

TEST(RemoteRecordsHostile, AHugeErrorTextOfTheServerReachesTheCallerAsOneShortLine) {
  MessageLoop::SetMainThread();
  TProtoStreamData reply;
  // "Cannot open" and the line break take 13 bytes and the closing dots 3, which is where the 16
  // in the expected text comes from.
  reply.ErrorText = "Cannot open\r\n" + std::string(1 << 20, 'e');
  TMemoryStream bytes;
  reply.WriteToStream(bytes);
  auto server = HostileServer(18, SCMD_JPGS_OPENFILE, std::string(bytes.Bytes().begin(), bytes.Bytes().end()));
  const auto connected = Connected(server->Port());
  ASSERT_TRUE(connected->IsConnected());
  TRwcClient& client = *connected;
  TRemoteRecordTimeouts timeouts;
  timeouts.OpenMs = 60000;  // a MiB through an instrumented build
  TRemoteFrameStream frames(client, nullptr, nullptr, timeouts);
  try {
    frames.Open("VTS20240101120000000.jfs", jsmRead);
    ADD_FAILURE() << "the server's error was not raised";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open  " + std::string(kServerTextMaxBytes - 16, 'e') + "...");
  }
  client.Disconnect();
}

// Continues a stopped process when the test leaves, before its TestProcess ends it.
struct ContinueOnExit {
  pid_t pid;
  // The test also continues the process itself; a second SIGCONT to a running process does no
  // harm. While stopped, the process could not act on a SIGTERM.
  ~ContinueOnExit() { ::kill(pid, SIGCONT); }
};

TEST(RemoteRecordsStopped, ASilentServerIsAnErrorAndItsLateReplyIsNotTakenForTheNextRead) {
  const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  MessageLoop::SetMainThread();
  TempDir dir;
  const std::string bytes = RandomBytes(2000000, 5);
  WriteFile(dir.File("VTS20240101000000000.jfs"), bytes);
  // The far server lists and reads its working folder.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A child process takes over the working folder of its parent at the start. The test therefore
  // changes into the record folder, starts the server and changes back.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  TestProcess far(std::string(bin) + "/testbin/server_rwcpeer", {dir.File("port")});
  ASSERT_EQ(::chdir(cwd), 0);
  // Declared after the process, so it is destroyed before it, also when an ASSERT leaves the test
  // early.
  ContinueOnExit continueFar{far.Pid()};
  int port = 0;
  // The server writes its port into the file once it is started; until a number can be read there,
  // the wait goes on.
  ASSERT_TRUE(Pump([&] {
    std::ifstream in(dir.File("port"));
    return static_cast<bool>(in >> port);
  }));
  TRwcClient client(nullptr, false, "admin", "secret");
  client.SetConnection("127.0.0.1", "admin", "secret", static_cast<uint16_t>(port));
  client.Connect();
  ASSERT_TRUE(Pump([&] { return client.IsConnected(); }));
  TRemoteRecordTimeouts timeouts;
  timeouts.ReadMs = 500;
  timeouts.ListMs = 500;
  TProtocolClientStream stream(client, timeouts);
  ASSERT_EQ(stream.Open("VTS20240101000000000.jfs"), "");

  // A stopped process keeps its sockets, so the connection stays up and requests pile up unread
  // until SIGCONT.
  ASSERT_EQ(::kill(far.Pid(), SIGSTOP), 0);
  std::string got(100, '\0');
  try {
    stream.Read(got.data(), 100);
    ADD_FAILURE() << "a read without a reply returned";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TProtocolClientStream.updateBuffer: the server did not answer within 500 ms");
  }
  // The list request goes out on the same connection and also times out, so it adds to what the
  // server finds when it continues.
  TViewerRemoteModule player(client, "", nullptr, nullptr, nullptr, timeouts);
  TRecordFileList list;
  bool cancelled = false;
  EXPECT_THROW(player.ListRecordFiles("", list, cancelled), Exception);

  ASSERT_EQ(::kill(far.Pid(), SIGCONT), 0);
  // The server now answers the read at 0 late, then this one: only its own reply counts.
  timeouts.ReadMs = 20000;
  // The server has older requests to work through first, so this read gets far more time than the
  // 500 ms.
  stream.SetTimeouts(timeouts);
  stream.Seek(1500000, SeekOrigin::Begin);
  ASSERT_EQ(stream.Read(got.data(), 100), 100);
  EXPECT_EQ(got, bytes.substr(1500000, 100));
  // The window starts at 1500000 - 262144 = 1237856. Had the late reply for position 0 been taken,
  // the bytes or this start would differ.
  EXPECT_EQ(stream.WindowStart(), 1500000 - 0x40000);
}

}  // namespace
}  // namespace vistrel
