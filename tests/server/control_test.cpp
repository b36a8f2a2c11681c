// POST /control and POST /upload: changes that show in the very next frame, source switches
// while clients fetch, bad requests that change nothing, and files dropped onto the status page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/http.h"
#include "server/log.h"
#include "server/uploads.h"
#include "support.h"

namespace zerlan::test {
namespace {

using nlohmann::json;
using server::SourceChoice;

json postControl(uint16_t port, const std::string& body, int expectStatus) {
  Reply r = post(port, "/control", body);
  EXPECT_EQ(r.status, expectStatus) << body << " -> " << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json") << body;
  return json::parse(r.body, nullptr, false);
}

TEST(Control, QrChangeShowsInTheNextFrame) {
  auto s = startServer();
  for (const std::string qr : {"second", "third payload", "zerlan://scan/4"}) {
    json status = postControl(s.port(), json{{"qr", qr}}.dump(), 200);
    EXPECT_EQ(status["qr"], qr);
    EXPECT_EQ(readQr(get(s.port(), "/frame").body), qr) << "right after the answer";
    EXPECT_TRUE(s.log->contains("QR payload changed to \"" + qr + "\""));
  }
  json fps = postControl(s.port(), R"({"fps": 50})", 200);
  EXPECT_EQ(fps["fps"], 50);
  EXPECT_TRUE(s.log->contains("frame rate changed to 50 fps"));
}

TEST(Control, SourceSwitchesWhileClientsFetch) {
  TempDir dir;
  const std::string photo = solidJpeg(200, 100, {0, 0, 255});
  const std::string photoPath = dir.write("photo.jpg", photo);
  std::filesystem::create_directory(dir.file("shots"));
  dir.write("shots/1.jpg", solidJpeg(64, 48, {255, 0, 0}));
  dir.write("shots/2.jpg", solidJpeg(64, 48, {0, 255, 0}));
  const std::string video = makeVideo(dir, "clip.mp4", {{255, 0, 0}, {0, 0, 255}}, 10, 96, 64);

  auto s = startServer();
  std::atomic<bool> done{false};
  std::atomic<int> fetched{0}, broken{0};
  std::thread client([&] {
    while (!done) {
      Reply r = get(s.port(), "/frame");
      if (r.status == 200 && server::decodeJpeg(r.body).ok()) {
        ++fetched;
      } else {
        ++broken;
      }
    }
  });

  struct Step { std::string body; std::string kind; };
  const Step steps[] = {
      {json{{"source", {{"image", photoPath}}}}.dump(), "image"},
      {json{{"source", {{"dir", dir.file("shots")}}}}.dump(), "dir"},
      {json{{"source", {{"video", video}}}}.dump(), "video"},
      {R"({"source": "pattern", "qr": "back again"})", "pattern"},
  };
  for (const Step& step : steps) {
    uint64_t before = s.server->frames().current()->number;
    json status = postControl(s.port(), step.body, 200);
    EXPECT_EQ(status["source_kind"], step.kind);
    EXPECT_GT(status["frame"].get<uint64_t>(), before) << "the answer names the new source's frame";
    Reply r = get(s.port(), "/frame");
    if (step.kind == "image") EXPECT_EQ(r.body, photo);
    if (step.kind == "dir") EXPECT_EQ(jpegSizeOf(r.body), (server::Size{64, 48}));
    if (step.kind == "video") EXPECT_EQ(jpegSizeOf(r.body), (server::Size{96, 64}));
    if (step.kind == "pattern") EXPECT_EQ(readQr(r.body), "back again");
  }
  done = true;
  client.join();
  EXPECT_GT(fetched.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "every fetch during the switches got a whole JPEG";
  EXPECT_EQ(s.log->count("source changed to "), std::size(steps));
}

TEST(Control, BadRequestsChangeNothing) {
  TempDir dir;
  const std::string text = dir.write("notes.txt", "words");
  // Text that FFmpeg would happily render as video: a client must not read host files this way.
  std::string key;
  for (int i = 0; i < 30; ++i) key += "-----BEGIN PGP PRIVATE KEY BLOCK----- lQOYBGExxxxxxxxxxxxxxxxxxxxxxxx\n";
  const std::string keyFile = dir.write("key.asc", key);
  auto s = startServer();
  ASSERT_TRUE(post(s.port(), "/control", R"({"qr": "keep me"})").status == 200);

  struct Case { std::string body; std::string says; };
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"", "empty"},
      {"[1, 2]", "must be a JSON object"},
      {"{}", "must be a JSON object"},
      {R"({"qr": 5})", "\"qr\" must be a string"},
      {R"({"qr": ""})", "QR payload is empty"},
      {json{{"qr", std::string(5000, 'z')}}.dump(), "too long for a QR code"},
      {R"({"fps": 0})", "\"fps\" must be from 0.01 to 120"},
      {R"({"fps": 1e-10})", "from 0.01 to 120"},
      {R"({"fps": 121})", "from 0.01 to 120"},
      {R"({"fps": 1e309})", "number overflow"},
      {"[1e999]", "number overflow"},
      {R"({"fps": "fast"})", "\"fps\" must be a number"},
      {R"({"volume": 11})", "unknown key \"volume\""},
      {R"({"source": "stdin"})", "only be chosen when the server starts"},
      {R"({"source": "webcam"})", "unknown source \"webcam\""},
      {R"({"source": {"image": 3}})", "must be a file path"},
      {R"({"source": {"image": "a", "dir": "b"}})", "bad \"source\""},
      {json{{"source", {{"image", dir.file("missing.jpg")}}}}.dump(), "missing.jpg does not exist"},
      {json{{"source", {{"video", text}}}}.dump(), text},
      {json{{"source", {{"video", keyFile}}}}.dump(), "cannot open " + keyFile},
      // Applied whole or not at all: the good half must not stick.
      {json{{"qr", "half"}, {"source", {{"image", dir.file("nope.png")}}}}.dump(), "nope.png"},
  };
  for (const Case& c : cases) {
    json reply = postControl(s.port(), c.body, 400);
    ASSERT_TRUE(reply.contains("error")) << c.body;
    EXPECT_HAS(reply["error"].get<std::string>(), c.says)
        << "wanted \"" << c.says << "\" in: " << reply["error"];
  }
  json status = s.server->status();
  EXPECT_EQ(status["source_kind"], "pattern");
  EXPECT_EQ(status["qr"], "keep me");
  EXPECT_EQ(status["fps"], 10);
  EXPECT_EQ(status["errors"], std::size(cases));
  uint64_t now = status["frame"];
  auto next = s.server->frames().waitNewer(now, in(5s));
  ASSERT_TRUE(next) << "the old source keeps running";
  EXPECT_EQ(readQr(next->jpeg()), "keep me");
  EXPECT_EQ(s.log->count("source changed"), 0u);
}

TEST(Control, TheQrPayloadIsRefusedWhereNoPatternIsServed) {
  TempDir dir;
  const std::string photo = dir.write("photo.jpg", solidJpeg(64, 48, {0, 0, 255}));
  auto s = startServer(SourceChoice::image(photo));
  for (const std::string& body :
       {json{{"qr", "lost"}}.dump(), json{{"qr", "lost"}, {"source", {{"dir", dir.path().string()}}}}.dump()}) {
    json reply = postControl(s.port(), body, 409);
    EXPECT_HAS(reply.value("error", ""), "test pattern only") << reply;
  }
  json refused = postControl(s.port(), json{{"qr", "lost"}}.dump(), 409);
  EXPECT_HAS(refused.value("error", ""), "photo.jpg") << "names what is served: " << refused;
  EXPECT_EQ(s.server->status()["source_kind"], "image") << "nothing changed";

  json both = postControl(s.port(), json{{"source", "pattern"}, {"qr", "back"}}.dump(), 200);
  EXPECT_EQ(both["qr"], "back");
  EXPECT_EQ(readQr(get(s.port(), "/frame").body), "back");
}

TEST(Control, LoggedClientTextCannotForgeLinesOrDriveTheTerminal) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain text, ünïcödé", "plain text, ünïcödé"},
      {"evil\nzerlan serve: forged line", "evil\\x0azerlan serve: forged line"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f, c1 \xc2\x9b" "31m", "del\\x7f, c1 \\xc2\\x9b31m"},
      {"a\\x41 stays readable", "a\\\\x41 stays readable"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::escapeControls(c.in), c.out) << c.in;
}

// A stop while clients keep changing the QR payload: every request gets an answer or a close,
// and a change in flight is answered before the serving threads go (AddressSanitizer sees an
// answer handed to a thread that is gone).
TEST(Control, ChangesDuringAStopAreAnsweredOrClosed) {
  auto s = startServer();
  std::atomic<bool> stopped{false};
  std::atomic<int> answered{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stopped; ++i) {
        const std::string body = json{{"qr", std::to_string(t) + "-" + std::to_string(i)}}.dump();
        int fd = connectTo(s.port());  // refused once the server has stopped
        if (fd < 0) continue;
        sendAll(fd, "POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        Reply r = readReply(fd, in(5s));
        ::close(fd);
        if (r.status == 200) {
          ++answered;
        } else if (r.ok && r.status != 503) {
          ++other;
        }
      }
    });
  }
  while (answered < 8) std::this_thread::sleep_for(1ms);
  s.server->stop();
  stopped = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(other.load(), 0) << "an answer is the change's or \"the server is stopping\"";
  auto after = s.server->control(json{{"qr", "after"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 503) << "changes after the stop are refused: " << after.error().message;
}

// Files dropped onto the status page (POST /upload) and the page's own view of the feed, over
// real connections: what is taken, what is refused before a byte of the body is read, where the
// files are kept and when they go.
namespace fs = std::filesystem;

Reply upload(uint16_t port, std::string_view bytes, const std::string& type,
             const std::string& extraHeaders = {}, const std::string& name = "x") {
  return roundTrip(port,
                   "POST /upload?name=" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       type + "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n" +
                       extraHeaders + "\r\n" + std::string(bytes),
                   30s);
}

TEST(Upload, PicturesAndVideosAreKeptPrivatelyAndServedUntilTheServerStops) {
  TempDir dir;
  auto s = startServer();
  Reply picture = upload(s.port(), solidJpeg(320, 240, {0, 0, 255}), "IMAGE/JPEG; q=1", "",
                         "..%2F..%2Fmy%20card.jpg");
  ASSERT_EQ(picture.status, 200) << picture.body;
  const json status = json::parse(picture.body);
  EXPECT_EQ(status["source_kind"], "image");
  EXPECT_EQ(nearest(centreColour(get(s.port(), "/frame").body), {{255, 0, 0}, {0, 0, 255}}), 1u);
  const fs::path folder = status["uploads"]["folder"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << "this user's alone";
  EXPECT_TRUE(fs::exists(folder / "1-my_card.jpg")) << "named after the file, inside the folder";

  const std::string video =
      readFile(makeVideo(dir, "clip.mp4", {{255, 0, 0}, {0, 255, 0}}, 10, 160, 120));
  Reply played = upload(s.port(), video, "video/mp4");
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_EQ(json::parse(played.body)["source_kind"], "video");
  EXPECT_EQ(statusOf(s.port())["uploads"]["kept"], 2);
  EXPECT_EQ(statusOf(s.port())["uploads"]["bytes"],
            fs::file_size(folder / "1-my_card.jpg") + video.size());

  // What cannot be served is refused with the reason, and not kept.
  Reply broken = upload(s.port(), "no picture at all", "image/png");
  EXPECT_EQ(broken.status, 400);
  EXPECT_HAS(broken.body, "cannot be served");
  EXPECT_EQ(statusOf(s.port())["uploads"]["kept"], 2);
  EXPECT_EQ(statusOf(s.port())["source_kind"], "video");

  s.server->stop();
  EXPECT_FALSE(fs::exists(folder)) << "removed when the server stops";
}

TEST(Upload, RefusedBeforeTheBodyIsRead) {
  auto s = startServer();
  const uint16_t port = s.port();
  struct Case { std::string type; size_t length; std::string headers; int status; std::string says; };
  const Case cases[] = {
      {"text/plain", 10, "", 415, "send a picture"},
      {"image/", 10, "", 415, "send a picture"},
      {"application/json", 10, "", 415, "send a picture"},
      {"image/png", server::kMaxUploadedPictureBytes + 1, "", 413,
       "the picture is larger than 32 MiB"},
      {"video/mp4", server::kMaxUploadedVideoBytes + 1, "", 413, "the video is larger than 64 MiB"},
      {"image/png", 10, "Origin: http://127.0.0.1:1\r\n", 403, "requests from other web pages"},
      {"image/png", 10, "Origin: null\r\n", 403, "requests from other web pages"},
      {"image/png", 10, "Host: evil.example\r\n", 421, "this server answers requests for"},
  };
  for (const Case& c : cases) {
    // Only the head: a refusal must not wait for the body.
    Reply r = roundTrip(
        port,
        "POST /upload HTTP/1.1\r\n" +
            std::string(c.headers.starts_with("Host") ? "" : "Host: 127.0.0.1\r\n") +
            "Content-Type: " + c.type + "\r\nContent-Length: " + std::to_string(c.length) + "\r\n" +
            c.headers + "\r\n",
        5s);
    EXPECT_EQ(r.status, c.status) << c.type << " " << c.headers << r.body;
    EXPECT_HAS(r.body, c.says);
  }
  EXPECT_EQ(get(port, "/upload").status, 405);
  EXPECT_TRUE(statusOf(port)["uploads"]["folder"].is_null()) << "nothing was stored";
  EXPECT_EQ(statusOf(port)["source_kind"], "pattern");
  // Exactly the limit passes the size check; then it is no picture, and said so.
  Reply r = upload(port, std::string(server::kMaxUploadedPictureBytes, 'x'), "image/jpeg");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_HAS(r.body, "cannot be served");
}

TEST(Upload, TheFolderKeepsAtMostItsLimit) {
  server::UploadFolder folder(3u << 20);
  const std::string mib(1u << 20, 'x');
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto path = folder.store(mib, "../../a b.jpg");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(fs::path(*path).filename(), std::to_string(i + 1) + "-a_b.jpg");
    paths.push_back(*path);
  }
  auto full = folder.store("x", "one.jpg");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, 413);
  EXPECT_HAS(full.error().message, "restart zerlan serve");
  folder.remove(paths[0]);
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(folder.store("x", ".hidden")) << "room again";
  EXPECT_EQ(folder.status()["kept"], 3);
  EXPECT_EQ(folder.status()["bytes"], (2u << 20) + 1);
  const fs::path where = fs::path(paths[1]).parent_path();
  folder.removeAll();
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(folder.status()["folder"].is_null());
}

TEST(Upload, TheStatusPagesOwnViewIsNoAppFetchAndGetsNoFault) {
  auto s = startServer();
  ASSERT_EQ(post(s.port(), "/control", R"({"fault": "http-error", "requests": 1})").status, 200);
  EXPECT_EQ(get(s.port(), "/frame?n=4&view=panel").status, 200);
  EXPECT_EQ(get(s.port(), "/frame?view=panel").status, 200);
  json status = statusOf(s.port());
  EXPECT_EQ(status["panel_frames"], 2);
  EXPECT_EQ(status["frames_served"], 0);
  EXPECT_TRUE(status["last_fetch"].is_null());
  EXPECT_EQ(status["fault"]["requests_left"], 1) << "the fault waits for the app";
  EXPECT_EQ(get(s.port(), "/frame?view=panels").status, 503) << "only view=panel is the page";
  EXPECT_EQ(get(s.port(), "/frame").status, 200);
  EXPECT_EQ(statusOf(s.port())["frames_served"], 1);
}

TEST(Upload, QueryParameters) {
  struct Case { std::string target; std::optional<std::string> view; };
  const Case cases[] = {
      {"/frame?view=panel", "panel"},
      {"/frame?n=3&view=panel&x", "panel"},
      {"/frame?viewer=panel", {}},
      {"/frame", {}},
      {"/frame?view", ""},
      {"/frame?view=a%20b+c%2", "a b c%2"},
      {"/frame?view=%zz#view=x", "%zz"},
      {"/frame?a=1#view=panel", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::http::queryParam(c.target, "view"), c.view) << c.target;
  }
}

}  // namespace
}  // namespace zerlan::test
