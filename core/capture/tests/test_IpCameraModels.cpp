// The camera models: the bytes each sends (stream requests, pre-requests, pan/tilt,
// reboot) checked exactly by the scripted camera, the configured request texts, the
// IC-1000 raw exchange with its reference size, and the model table.
#include "core/base/DateUtils.h"
#include "core/capture/IpCameraModels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/capture/tests/FakeIpCamera.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::BinaryFrame;
using vistrel::testing::ErrorMessageOf;
using vistrel::testing::FakeIpCamera;
using vistrel::testing::MultipartPart;
using vistrel::testing::TestJpeg;
using Conn = FakeIpCamera::Conn;

namespace {

// The value ends with one line break, so each expected request below adds one more "\r\n" for the
// blank line that closes the head.
const std::string kAuth = "Authorization: Basic dXNlcjpwYXNz\r\n";  // user:pass

// Builds the camera through the same factory the table test checks and points it at the scripted
// camera's port. The factory result is used without a null check, so the model number must be one
// of the table, 0 to 6. With withUser false both user and password are empty, and the request then
// carries no Authorization line. The stall limit of 2000 is shorter than the Stall(3000) used by
// the scripts below.
std::unique_ptr<TCommonIPCamera> Model(uint8_t model, const FakeIpCamera& fake, bool withUser = true) {
  auto camera = CreateIpCamera(model);
  camera->SetConnection("127.0.0.1", withUser ? "user" : "", withUser ? "pass" : "", fake.Port());
  camera->SetStallLimit(2000);
  return camera;
}

// Returns the camera's current JPEG as a string so that it can be compared whole. An empty string
// means that GetFrame had no picture to give.
std::string Frame(TCommonCamera& camera) {
  TMemoryStream s;
  TCameraFrameInfo info;
  if (!camera.GetFrame(s, info)) return {};
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

}  // namespace

TEST(IpCameraModels, ModelTable) {
  struct Row {
    uint8_t model;
    const char* name;
    bool ptz;
    // Codes for which SupportsRequest must answer true. An empty list means that the model has to
    // refuse each code tried.
    std::vector<int32_t> supported;
  };
  const std::vector<Row> rows = {
      {0, "Edimax IC-1000", false, {}},    {1, "DLink DCS900", false, {1}},   {2, "Edimax IC-1500", false, {0, 1}},
      {3, "HTTP/MJPEG Camera", false, {}}, {4, "Gembrid CAM77IP", false, {}}, {5, "Edimax IC-7000", true, {1}},
      {6, "HTTP/JPEG Camera", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.model));
    auto camera = CreateIpCamera(row.model);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetName(), row.name);
    EXPECT_EQ(camera->HasPtz(), row.ptz);
    // Trying the whole range 0 to 4 also proves the refusals: model 2 lists 0 and 1, so 2, 3 and 4
    // must come back false.
    for (int32_t code = 0; code <= 4; ++code) {
      const bool expected = std::find(row.supported.begin(), row.supported.end(), code) != row.supported.end();
      EXPECT_EQ(camera->SupportsRequest(code), expected) << code;
    }
    // The models report the common base type here, not their own class, so code that compares
    // camera classes sees them as one kind.
    EXPECT_TRUE(camera->GetCameraClass() == typeid(TCommonIPCamera));
  }
  // 7 is the first number past the table and 255 the largest a uint8_t holds; both must give null
  // instead of a default camera.
  EXPECT_EQ(CreateIpCamera(7), nullptr);
  EXPECT_EQ(CreateIpCamera(255), nullptr);
  // Model 6 starts in single-picture mode without a SetMode call. The temporary owner lives until
  // the end of the statement, which keeps the raw pointer valid for GetMode.
  EXPECT_EQ(static_cast<TConfigHttpIpCamera*>(CreateIpCamera(6).get())->GetMode(), 1);
  TDLinkDCS900Camera dcs;
  EXPECT_EQ(dcs.GetSnapshotRequest(), "GET /IMAGE.JPG HTTP/1.1");
  TEdimaxIC1500 ic1500;
  EXPECT_EQ(ic1500.GetSnapshotRequest(), "");
}

// A configured command is split at the semicolon into pre-request and request, and each half is
// completed by itself with whatever it lacks: method, leading slash, version. So "video.mjpg"
// gains all three and becomes "GET /video.mjpg HTTP/1.1", while "/a HTTP/1.0" gains only the
// method and keeps its own version. In the last case lowercase "get" is not seen as a method and
// becomes part of the path.
TEST(IpCameraModels, ConfiguredRequestTexts) {
  struct Case {
    std::string command, pre, request;
  };
  const std::vector<Case> cases = {
      {"/cgi/pre;/cgi/video", "GET /cgi/pre HTTP/1.1", "GET /cgi/video HTTP/1.1"},
      {"GET /x HTTP/1.0", "", "GET /x HTTP/1.0"},
      {"video.mjpg", "", "GET /video.mjpg HTTP/1.1"},
      {"GET /a", "", "GET /a HTTP/1.1"},
      {"/a HTTP/1.0", "", "GET /a HTTP/1.0"},
      {"get /a", "", "GET /get /a HTTP/1.1"},  // the tests are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new camera for each case keeps the pre-request of the first one from showing up in those
    // that expect none.
    TConfigHttpIpCamera camera;
    camera.SetCommand(c.command);
    EXPECT_EQ(camera.GetPreRequest(), c.pre);
    EXPECT_EQ(camera.GetStreamRequest(), c.request);
  }
  // Pan/tilt texts are completed in the same way, except that "post" inside the text selects the
  // method: "ptz.cgi?post=1" goes out as POST, "/ptz?move=left" as GET. A text that already starts
  // with its method does not get a second one.
  EXPECT_EQ(CompletePtzRequest("/ptz?move=left"), "GET /ptz?move=left HTTP/1.1");
  EXPECT_EQ(CompletePtzRequest("ptz.cgi?post=1"), "POST /ptz.cgi?post=1 HTTP/1.1");
  EXPECT_EQ(CompletePtzRequest("POST /ptz.cgi"), "POST /ptz.cgi HTTP/1.1");
}

// The request bytes of each model's stream connection, laid out by hand.
TEST(IpCameraModels, StreamRequestBytes) {
  const std::string jpeg = TestJpeg(32, 24, 1);
  const std::string multipart =
      "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n" + MultipartPart(jpeg, "--b");
  // One entry of requests stands for one expected connection, in order. Two entries mean that a
  // pre-request goes out on a connection of its own before the real one.
  struct Case {
    uint8_t model;
    uint8_t mode;
    std::string command;
    std::string reply;
    std::vector<std::string> requests;
  };
  // The webcam password is shared by all cameras in the process, and the rows for models 4 and 5
  // spell out its default in the request line, so it is set before anything connects.
  SetWebcamPassword(kDefaultWebcamPassword);
  // The rows differ in ways that must stay exact: model 2 sends no HTTP version, models 4 and 5
  // send neither version nor Host line, and model 6 needs two connections. The command column
  // matters only for models 3 and 6.
  const std::vector<Case> cases = {
      {1, 0, "", multipart, {"GET /video.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"}},
      {1, 1, "", "HTTP/1.0 200 OK\r\n\r\n" + jpeg, {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"}},
      {2, 0, "", multipart, {"GET /snapshot.cgi\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"}},
      {3, 0, "/mjpg/video.mjpg", multipart, {"GET /mjpg/video.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"}},
      {6,
       1,
       "/set?x=1;/snap.jpg",
       "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg,
       {"GET /set?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n",
        "GET /snap.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"}},
      {4,
       0,
       "",
       BinaryFrame(jpeg) + BinaryFrame(jpeg),
       {"GET /cgi-bin/Stream1?Video?Acc=?Pwd=?webcamPWD=SaltyWafer38271\r\n" + kAuth + "\r\n"}},
      {5,
       0,
       "",
       BinaryFrame(jpeg) + BinaryFrame(jpeg),
       {"GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=SaltyWafer38271\r\n" + kAuth + "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    const bool pre = c.requests.size() > 1;
    // With a pre-request the first connection is only read until the camera closes it, without a
    // reply, and the picture comes from the second script. Otherwise the first script serves the
    // picture itself. Both lambdas hold references to c, pre and the reply, which are declared
    // before the fake and so outlive it.
    FakeIpCamera fake({[&](Conn& conn) {
                         if (pre) {
                           conn.ReadUntilClosed();
                           return;
                         }
                         conn.ReadHead();
                         conn.Send(c.reply);
                         // A stream stays open after its picture, while a single-picture reply
                         // ends with the connection.
                         if (c.mode == 0) conn.Stall(3000);
                       },
                       [&](Conn& conn) {
                         conn.ReadHead();
                         conn.Send(c.reply);
                       }});
    auto camera = Model(c.model, fake);
    camera->SetMode(c.mode);
    // Models without a configurable command fail this cast and keep their built-in request.
    if (auto* configured = dynamic_cast<TConfigHttpIpCamera*>(camera.get())) configured->SetCommand(c.command);
    std::vector<std::string> logged;
    camera->SetLogCallback(
        [&](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) { logged.push_back(text); });
    camera->Connect();
    EXPECT_TRUE(camera->ReloadImage());
    EXPECT_EQ(Frame(*camera), jpeg);
    camera->Close();
    // The fake works alongside the test, so its connections are awaited before the recorded bytes
    // are read.
    ASSERT_TRUE(fake.WaitConnections(c.requests.size()));
    const std::vector<std::string> received = fake.Received();
    // Stops the test here if an entry is missing, because the loop below indexes by the expected
    // count.
    ASSERT_GE(received.size(), c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) EXPECT_EQ(received[i], c.requests[i]) << i;
    // The request line is logged as well, so the password inside it must be masked in each log
    // line.
    for (const std::string& line : logged) EXPECT_EQ(line.find("SaltyWafer"), std::string::npos) << line;
  }
}

TEST(IpCameraModels, WebcamPasswordIsASetting) {
  const std::string jpeg = TestJpeg(32, 24, 2);
  // Has to come before Connect, which is the call that sends the request: the test gets its bytes
  // without any ReloadImage.
  SetWebcamPassword("Other1");
  FakeIpCamera fake({[&](Conn& conn) {
    conn.ReadHead();
    conn.Send(BinaryFrame(jpeg));
    conn.Stall(3000);
  }});
  auto camera = Model(5, fake, false);
  std::vector<std::string> logged;
  camera->SetLogCallback(
      [&](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) { logged.push_back(text); });
  camera->Connect();
  camera->Close();
  // Puts the shared setting back before the first ASSERT, since a failing ASSERT leaves the test
  // at once and would pass "Other1" on to later tests.
  SetWebcamPassword(kDefaultWebcamPassword);
  ASSERT_TRUE(fake.WaitConnections(1));
  // Without a user the head is just the request line and the closing blank line.
  EXPECT_EQ(fake.Received()[0], "GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=Other1\r\n\r\n");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "IP HTTP command: GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=***");
  // A line break in the password would end the request line and start a header of its own, so such
  // a value is refused, and the refusal leaves the previous password in place.
  EXPECT_EQ(ErrorMessageOf([] { SetWebcamPassword("a\r\nHost: x"); }), "Invalid camera access code");
  EXPECT_EQ(GetWebcamPassword(), kDefaultWebcamPassword);
}

// In mode 1 this model still opens its connection but sends nothing on it, so the recorded request
// is empty and ReloadImage reports no picture.
TEST(IpCameraModels, BinaryModelsReadNothingInSinglePictureMode) {
  FakeIpCamera fake({[](Conn& conn) { conn.ReadUntilClosed(2000); }});
  auto camera = Model(4, fake);
  camera->SetMode(1);
  camera->Connect();
  EXPECT_FALSE(camera->ReloadImage());
  camera->Close();
  ASSERT_TRUE(fake.WaitConnections(1));
  EXPECT_EQ(fake.Received()[0], "");
}

TEST(IpCameraModels, ConfiguredPanTilt) {
  struct Case {
    int32_t direction;
    // Full text expected on each connection. A straight move (0, 3) takes one connection and ends
    // with an extra line break; a diagonal (5, 6) is split into its horizontal and then its
    // vertical part, each on its own connection and without that extra break.
    std::vector<std::string> connections;
  };
  const std::vector<Case> cases = {
      {0, {"GET /left HTTP/1.1\r\n" + kAuth + "\r\n\r\n"}},
      {3, {"POST /move?dir=up&post HTTP/1.1\r\n" + kAuth + "\r\n\r\n"}},
      {5, {"GET /right HTTP/1.1\r\n" + kAuth + "\r\n", "GET /down HTTP/1.1\r\n" + kAuth + "\r\n"}},
      {6, {"GET /left HTTP/1.1\r\n" + kAuth + "\r\n", "POST /move?dir=up&post HTTP/1.1\r\n" + kAuth + "\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    // No reply is sent, so PtzMove has to finish without waiting for one.
    FakeIpCamera fake({[](Conn& conn) { conn.ReadUntilClosed(); }});
    auto camera = Model(3, fake);
    auto* configured = static_cast<TConfigHttpIpCamera*>(camera.get());
    configured->SetPtzLeftCommand("left");
    configured->SetPtzRightCommand("/right");
    configured->SetPtzDownCommand("/down");
    configured->SetPtzUpCommand("move?dir=up&post");
    camera->CreateMotionDetector(TMotionDetector::kGridMode);
    camera->GetMotionDetector()->Enable();
    // The model table lists model 3 without pan/tilt; the commands set above are what turn it on.
    EXPECT_TRUE(camera->HasPtz());
    camera->PtzMove(c.direction);
    // Turning the camera changes the whole picture, so the move must leave the detector suspended
    // and not let it count as motion.
    EXPECT_TRUE(camera->GetMotionDetector()->IsSuspended());
    ASSERT_TRUE(fake.WaitConnections(c.connections.size()));
    const std::vector<std::string> received = fake.Received();
    // The exact count also catches a move that opens one connection too many.
    ASSERT_EQ(received.size(), c.connections.size());
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], c.connections[i]) << i;
  }
}

TEST(IpCameraModels, Ic7000PanTiltAndIc1500Reboot) {
  {
    FakeIpCamera fake({[](Conn& conn) { conn.ReadUntilClosed(); }});
    auto camera = Model(5, fake);
    // This model puts both motor lines into one connection. Direction 7 gives right and then up,
    // while the straight direction 2 sends the same down line twice.
    camera->PtzMove(7);
    camera->PtzMove(2);
    ASSERT_TRUE(fake.WaitConnections(2));
    EXPECT_EQ(fake.Received()[0], "GET /cgi-bin/Motor-right\r\nGET /cgi-bin/Motor-up\r\n" + kAuth + "\r\n");
    EXPECT_EQ(fake.Received()[1], "GET /cgi-bin/Motor-down\r\nGET /cgi-bin/Motor-down\r\n" + kAuth + "\r\n");
  }
  {
    FakeIpCamera fake({[](Conn& conn) { conn.ReadUntilClosed(); }});
    auto camera = Model(2, fake);
    std::vector<std::string> logged;
    camera->SetLogCallback(
        [&](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) { logged.push_back(text); });
    camera->SendRequest(0);
    camera->SendRequest(1);
    ASSERT_TRUE(fake.WaitConnections(2));
    EXPECT_EQ(fake.Received()[0], "GET /form/reboot\r\n" + kAuth + "\r\n");
    // Request 1 opens a connection but writes nothing, yet it is logged like request 0, hence two
    // log lines.
    EXPECT_EQ(fake.Received()[1], "");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Odeslán požadavek 0");
  }
  {
    // A side connection that cannot be made raises to its caller.
    FakeIpCamera fake({});
    auto camera = Model(2, fake);
    // Moves the camera from the fake's port to a free one, where the connection fails. "(no
    // error)" is the text ErrorMessageOf gives when nothing was thrown.
    camera->SetConnection("127.0.0.1", "", "", vistrel::testing::FreeTcpPort());
    EXPECT_NE(ErrorMessageOf([&] { camera->SendRequest(0); }), "(no error)");
  }
}

// The IC-1000: "0110", a 4-byte head with the length big-endian in bytes 0 and 1,
// the picture; one connection per picture.
TEST(IpCameraModels, Ic1000RawExchangeAndReferenceSize) {
  const std::string big = TestJpeg(64, 48, 3, 95);
  const std::string small = big.substr(0, big.size() * 4 / 10);  // 40 %: damaged
  // Puts the length into two bytes, high byte first: 2620 bytes is 0x0A3C and goes out as 0A 3C.
  // The next two head bytes are not part of the length. The form holds only for pictures below
  // 65536 bytes.
  const auto reply = [](const std::string& jpeg) {
    std::string head;
    head += static_cast<char>(jpeg.size() >> 8);
    head += static_cast<char>(jpeg.size() & 0xFF);
    head += "\x07\x09";
    return head + jpeg;
  };
  // Pictures in the order the camera sends them: accepted or dropped.
  const std::vector<std::pair<std::string, bool>> pictures = {
      {big, true},
      {small, false},
      {big, true},
      {small, false},
      {small, false},
      {small, false},
      {small, true},  // three dropped in a row: the reference starts again
      {std::string(), false},
  };
  // Advances only when the "0110" command arrives, so the connection that Connect opens and Close
  // ends uses up no picture.
  size_t next = 0;
  FakeIpCamera fake({[&](Conn& conn) {
    if (conn.ReadBytes(6) != "0110\r\n") return;
    // The index stops at the last entry, so an extra exchange would get the empty picture instead
    // of reading past the end.
    const std::string& jpeg = pictures[std::min(next++, pictures.size() - 1)].first;
    // The explicit length 4 is needed because a string built from the bare literal would stop at
    // its first zero byte. A head of zeros announces a picture of length 0.
    conn.Send(jpeg.empty() ? std::string("\0\0\0\0", 4) : reply(jpeg));
    conn.ReadUntilClosed(2000);
  }});
  auto camera = Model(0, fake);
  std::vector<int32_t> codes;
  camera->SetFrameTimeCallback([&](TCommonCamera*, int32_t code, TDateTime) { codes.push_back(code); });
  camera->Connect();
  camera->Close();  // the first exchange opens its own connection
  int accepted = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const bool taken = camera->ReloadImage();
    // The big picture at index 2 must clear the count of drops. If it did not, indexes 1, 3 and 4
    // would make three and index 5 would already be taken; with the count cleared, 3, 4 and 5 are
    // dropped and 6 is taken.
    EXPECT_EQ(taken, pictures[i].second);
    if (taken) {
      ++accepted;
      EXPECT_EQ(Frame(*camera), pictures[i].first);
      TMemoryStream s;
      TCameraFrameInfo info;
      camera->GetFrame(s, info);
      EXPECT_EQ(info.FrameTime, camera->GetFrameTime());  // the frame's own time
    }
  }
  // The callback fires once per accepted picture; dropped and empty ones stay silent.
  EXPECT_EQ(static_cast<int>(codes.size()), accepted);
  // One connection per picture plus the one from Connect, which is entry 0; the first real
  // exchange is therefore entry 1.
  ASSERT_TRUE(fake.WaitConnections(pictures.size() + 1));
  EXPECT_EQ(fake.Received()[1], "0110\r\n");
  // The accepted small picture became the new reference, and the empty reply after it did not
  // change that.
  EXPECT_EQ(static_cast<TEdimaxIC1000*>(camera.get())->GetReferenceSize(), static_cast<int32_t>(small.size()));
}
