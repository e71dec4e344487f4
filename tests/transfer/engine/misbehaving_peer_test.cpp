// A scripted peer does what real servers won't do on demand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <openssl/evp.h>

#include "net/charset.h"
#include "support/engine_peers.h"
#include "support/engine_recorder.h"
#include "transfer/engine/engine.h"

namespace qorvel::engine {
namespace {

using test::EngineRecorder;
using test::read_until;
using test::ScriptedServer;
using test::write_all;
using Result = Outcome::Result;
using Clock = std::chrono::steady_clock;

class MisbehavingPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EngineSettings s;
        s.retry_wait_ms = 50;
        s.max_attempts = 3;
        set_engine_settings(s);
    }

    TaskParam param(const std::string& url, const std::string& local = "got.bin") {
        TaskParam p;
        p.url = url;
        p.local_path = path_to_text(dir_.path() / local);
        p.timeout_1 = p.timeout_2 = p.timeout_3 = 3000;
        rec_.attach(p);
        return p;
    }

    // An upload of content, written to "up.bin", to the scripted FTP server.
    TaskParam upload(const ScriptedServer& ftp, const std::string& content) {
        test::write_file(dir_.path() / "up.bin", content);
        return param("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/up.bin", "up.bin");
    }

    Outcome finish(TransferObject& t) {
        EXPECT_TRUE(t.wait_idle(30000)) << rec_.log();
        EXPECT_EQ(rec_.count(kEventEnded), 1) << rec_.log();
        return t.outcome();
    }

    static std::string url(const ScriptedServer& s, const std::string& path = "/f.bin") {
        return "http://127.0.0.1:" + std::to_string(s.port()) + path;
    }

    test::TempDir dir_{"qorvel-mis"};
    EngineRecorder rec_;
    const std::string body_ = test::random_bytes(300000, 21);
};

TEST_F(MisbehavingPeerTest, DroppedMidBodyResumesWithARangeRequest) {
    std::string second_request;
    ScriptedServer server([&](int fd, int index) {
        std::string req = read_until(fd, "\r\n\r\n");
        std::string len = std::to_string(body_.size());
        if (index == 0) {
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + len +
                              "\r\nAccept-Ranges: bytes\r\n\r\n" + body_.substr(0, 100000));
        } else {
            second_request = req;
            write_all(fd,
                      "HTTP/1.1 206 Partial Content\r\nContent-Length: 200000\r\nContent-Range: "
                      "bytes 100000-" +
                          std::to_string(body_.size() - 1) + "/" + len + "\r\n\r\n" +
                          body_.substr(100000));
        }
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == body_);
    EXPECT_NE(second_request.find("\r\nRange: bytes=100000-\r\n"), std::string::npos)
        << second_request;
    EXPECT_TRUE(rec_.said(utf8_to_gbk("等待0秒后重试")));
}

TEST_F(MisbehavingPeerTest, ShortBodyForGoodIsNeverCountedComplete) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        // Promises the whole body, sends a tenth, and ignores ranges.
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\n\r\n" + body_.substr(0, 30000));
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    EXPECT_EQ(o.result, Result::failed) << rec_.log();
    EXPECT_FALSE(o.message.empty());
    EXPECT_LE(server.connections(), 3);
}

TEST_F(MisbehavingPeerTest, RequestLinesAreExact) {
    std::string request;
    ScriptedServer server([&](int fd, int) {
        request = read_until(fd, "\r\n\r\n");
        write_all(fd, "HTTP/1.0 200 OK\r\nContent-length: 5\r\n\r\nhello");
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server, "/dir/f.bin?x=1"))));
    ASSERT_EQ(finish(d).result, Result::success) << rec_.log();
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(request, "GET /dir/f.bin?x=1 HTTP/1.1\r\nHost: " + host +
                           "\r\nAccept: */*\r\nReferer: http://" + host +
                           "/\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows "
                           "98)\r\nPragma: no-cache\r\n"
                           "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::read_file(dir_.path() / "got.bin"), "hello");
}

TEST_F(MisbehavingPeerTest, MissingLengthAndChunkedBodies) {
    ScriptedServer server([&](int fd, int index) {
        read_until(fd, "\r\n\r\n");
        if (index == 0) {
            write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_);
        } else {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body_.size(); at += 70000) {
                std::string piece = body_.substr(at, 70000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx", piece.size());
                out += std::string(size) + "\r\n" + piece + "\r\n";
            }
            write_all(fd, out + "0\r\n\r\n");
        }
        ::close(fd);
    });
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(server), "plain.bin")));
        ASSERT_EQ(finish(d).result, Result::success) << rec_.log();
        EXPECT_TRUE(test::read_file(dir_.path() / "plain.bin") == body_);
    }
    EngineRecorder rec;
    TaskParam p = param(url(server), "chunked.bin");
    rec.attach(p);
    Download d;
    ASSERT_TRUE(d.start(p));
    ASSERT_TRUE(d.wait_idle(30000));
    ASSERT_EQ(d.outcome().result, Result::success) << rec.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "chunked.bin") == body_);
}

TEST_F(MisbehavingPeerTest, SlowSenderUnderARateLimit) {
    const std::string body = body_.substr(0, 48 << 10);
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd,
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            write_all(fd, body.substr(at, 4096));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    });
    Download d;
    TaskParam p = param(url(server));
    p.rate_limit = 16 << 10;
    auto began = Clock::now();
    ASSERT_TRUE(d.start(p));
    Outcome o = finish(d);
    auto spent = Clock::now() - began;
    ASSERT_EQ(o.result, Result::success) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == body);
    // 48 KiB at 16 KiB/s: two full waits at least.
    EXPECT_GE(spent, std::chrono::milliseconds(1900));
}

TEST_F(MisbehavingPeerTest, OverlongAnswerHeadIsAnError) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        std::string head = "HTTP/1.1 200 OK\r\n";
        while (head.size() < 30000) head += "X-Filler: " + std::string(100, 'x') + "\r\n";
        write_all(fd, head);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    EXPECT_EQ(o.result, Result::failed);
    EXPECT_EQ(o.message, utf8_to_gbk("HTTP返回头部信息过长"));
    EXPECT_EQ(server.connections(), 1) << "not worth a retry";
}

TEST_F(MisbehavingPeerTest, NeverConnectedStillEndsOnce) {
    int port = test::free_port();
    Download d;
    ASSERT_TRUE(d.start(param("http://127.0.0.1:" + std::to_string(port) + "/x")));
    Outcome o = finish(d);
    EXPECT_EQ(o.result, Result::failed);
    EXPECT_TRUE(rec_.said(utf8_to_gbk("超过尝试次数"), 3)) << rec_.log();
    EXPECT_TRUE(rec_.said(utf8_to_gbk("连接 [127.0.0.1:" + std::to_string(port) + "]失败"), 3));
}

using test::FtpScript;

TEST_F(MisbehavingPeerTest, BadPasvAddressFallsBackToActiveMode) {
    FtpScript script;
    script.dead_port = test::free_port();
    ScriptedServer server([&](int fd, int) { script.run(fd); });
    std::string data = test::random_bytes(200000, 31);
    test::write_file(dir_.path() / "up.bin", data);
    TaskParam p =
        param("ftp://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/dir/up.bin");
    p.local_path = path_to_text(dir_.path() / "up.bin");
    FtpUpload u;
    ASSERT_TRUE(u.start(p));
    Outcome o = finish(u);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log() << script.commands;
    EXPECT_TRUE(script.received == data);
    EXPECT_TRUE(rec_.said(utf8_to_gbk("尝试主动模式连接")));
    EXPECT_TRUE(rec_.said(utf8_to_gbk("站点不支持断点续传")));
    EXPECT_NE(script.commands.find("USER someone\nPASS secret\n"), std::string::npos)
        << script.commands;
    EXPECT_NE(script.commands.find("STOR up.bin\n"), std::string::npos);
    EXPECT_FALSE(rec_.said("PASS secret", 1)) << "the password is never shown";
}

TEST_F(MisbehavingPeerTest, RefusedLoginIsRetriedThenFails) {
    FtpScript script;
    script.refuse_login = true;
    ScriptedServer server([&](int fd, int) {
        FtpScript each = script;
        each.run(fd);
    });
    TaskParam p = upload(server, "data");
    FtpUpload u;
    ASSERT_TRUE(u.start(p));
    Outcome o = finish(u);
    EXPECT_EQ(o.result, Result::failed);
    EXPECT_TRUE(rec_.said(utf8_to_gbk("登录失败"), 3));
    EXPECT_EQ(o.message, utf8_to_gbk("超过尝试次数"));
    EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace qorvel::engine

namespace qorvel::engine {
namespace {

// A file that cannot grow (a file-size limit stands in for a full disk): the
// task fails with the file message and exactly one event 4, never a crash,
// whether the length is known up front or the file grows as data comes.
TEST_F(MisbehavingPeerTest, AFileThatCannotGrowFailsCleanly) {
    const std::string big = test::random_bytes(3 << 20, 5);
    ScriptedServer server([&](int fd, int index) {
        read_until(fd, "\r\n\r\n");
        std::string head =
            index % 2 == 0
                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        write_all(fd, head + big);
        ::close(fd);
    });
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Outcome known, unknown;
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(server), "known.bin")));
        known = finish(d);
    }
    EngineRecorder rec;
    TaskParam p = param(url(server), "unknown.bin");
    rec.attach(p);
    {
        Download d;
        ASSERT_TRUE(d.start(p));
        EXPECT_TRUE(d.wait_idle(30000));
        unknown = d.outcome();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(known.result, Result::failed) << rec_.log();
    EXPECT_TRUE(rec_.said_containing(GBK("known.bin：文件过大"))) << rec_.log();
    EXPECT_EQ(unknown.result, Result::failed) << rec.log();
    EXPECT_EQ(rec.count(kEventEnded), 1);
    EXPECT_TRUE(rec.said_containing(GBK("创建文件错误"))) << rec.log();
}

}  // namespace
}  // namespace qorvel::engine

namespace qorvel::engine {
namespace {

namespace fs = std::filesystem;

// What a test folder holds, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Polls (bounded) until the download has received something.
bool wait_for_bytes(const Download& d) {
    for (int i = 0; i < 500 && d.bytes_received() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return d.bytes_received() > 0;
}

std::string head_200(std::size_t length, const std::string& extra = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Offset of a "Range: bytes=N-" line, or 0.
std::size_t range_of(const std::string& request) {
    auto at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
}

// A download that fails, for whatever reason, leaves nothing behind that
// could pass for the finished file: no final name, no sized file of zeros.
TEST_F(MisbehavingPeerTest, FailedDownloadsLeaveNothingBehind) {
    const std::string len = std::to_string(body_.size());
    ScriptedServer server([&](int fd, int) {
        std::string req = read_until(fd, "\r\n\r\n");
        std::size_t from = range_of(req);
        std::string path = req.substr(4, req.find(' ', 4) - 4);
        if (path == "/short") {
            // Promises everything, sends a tenth, ignores ranges.
            write_all(fd, head_200(body_.size()) + body_.substr(0, 30000));
        } else if (path == "/badstart" || path == "/badtotal") {
            if (from == 0) {
                write_all(fd, head_200(body_.size(), "Accept-Ranges: bytes\r\n") +
                                  body_.substr(0, 100000));
            } else {
                std::size_t start = path == "/badstart" ? from + 7 : from;
                std::string total = path == "/badtotal" ? std::to_string(body_.size() + 1) : len;
                write_all(fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes " +
                                  std::to_string(start) + "-" + std::to_string(body_.size() - 1) +
                                  "/" + total + "\r\n\r\n" + body_.substr(start));
            }
        } else if (path == "/chunked") {
            write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                              body_.substr(0, 1000) + "\r\n-10\r\n" + body_.substr(0, 16));
        }
        ::close(fd);
    });
    for (const char* path : {"/short", "/badstart", "/badtotal", "/chunked"}) {
        EngineRecorder rec;
        TaskParam p = param(url(server, path), "f.bin");
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(d.wait_idle(30000));
        EXPECT_EQ(d.outcome().result, Result::failed) << path << rec.log();
        EXPECT_EQ(rec.count(kEventEnded), 1);
        EXPECT_TRUE(names_in(dir_.path()).empty()) << path << ": " << names_in(dir_.path()).size();
    }
}

// A stop removes what was received; a stop that saves keeps it under the
// partial name, together with the record that resumes it.
TEST_F(MisbehavingPeerTest, StoppedDownloadsLeaveOnlyAResumablePartialFile) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd, head_200(body_.size(), "Accept-Ranges: bytes\r\n") + body_.substr(0, 10000));
        read_until(fd, "never", 5000);  // holds the rest back until the client goes
        ::close(fd);
    });
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(server), "dropped.bin")));
        ASSERT_TRUE(wait_for_bytes(d));
        d.stop();
        EXPECT_EQ(finish(d).result, Result::stopped);
        EXPECT_TRUE(names_in(dir_.path()).empty());
    }
    EngineRecorder rec;
    TaskParam p = param(url(server), "kept.bin");
    rec.attach(p);
    Download d;
    ASSERT_TRUE(d.start(p));
    ASSERT_TRUE(wait_for_bytes(d));
    std::string record;
    ASSERT_TRUE(d.stop_and_save(record));
    ASSERT_TRUE(d.wait_idle(30000));
    EXPECT_EQ(d.outcome().result, Result::stopped);
    EXPECT_FALSE(record.empty());
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"kept.bin.part"});
}

// No length, connection closing at the end: a stop is still a stop.
TEST_F(MisbehavingPeerTest, StoppingADownloadOfUnknownLengthIsNoSuccess) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_.substr(0, 10000));
        read_until(fd, "never", 5000);
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server), "open-ended.bin")));
    ASSERT_TRUE(wait_for_bytes(d));
    d.stop();
    Outcome o = finish(d);
    EXPECT_EQ(o.result, Result::stopped) << rec_.log();
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

class RetryLimitTest : public MisbehavingPeerTest {
  protected:
    void SetUp() override {
        EngineSettings s;
        s.retry_wait_ms = 20;
        s.max_attempts = 999;  // the desktop program's count: only the stall limit ends these
        s.stall_limit_ms = 300;
        set_engine_settings(s);
    }
};

// Servers that never let a retry move a byte: the task ends with its last
// error once the stall limit passes, not after 999 attempts.
TEST_F(RetryLimitTest, RetriesWithoutProgressEndWithTheLastError) {
    ScriptedServer closing([](int fd, int) { ::close(fd); });
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(closing), "closing.bin")));
        Outcome o = finish(d);
        EXPECT_EQ(o.result, Result::failed);
        EXPECT_EQ(o.message, utf8_to_gbk("获得返回信息失败")) << rec_.log();
        EXPECT_LT(closing.connections(), 60);
    }
    ScriptedServer silent([](int fd, int) {
        read_until(fd, "never", 1500);
        ::close(fd);
    });
    {
        EngineRecorder rec;
        TaskParam p = param(url(silent), "silent.bin");
        p.timeout_3 = 200;
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(d.wait_idle(30000));
        EXPECT_EQ(d.outcome().result, Result::failed);
        EXPECT_EQ(d.outcome().message,
                  utf8_to_gbk("连接 [127.0.0.1:" + std::to_string(silent.port()) + "]超时"));
    }
    // An FTP server that takes the file but never confirms it.
    FtpScript script;
    script.never_finish = true;
    std::mutex first_mutex;
    std::string first_received;
    ScriptedServer ftp([&](int fd, int index) {
        FtpScript each = script;
        each.run(fd);
        std::lock_guard lock(first_mutex);
        if (index == 0) first_received = each.received;
    });
    EngineRecorder rec;
    TaskParam p = upload(ftp, body_);
    p.timeout_3 = 300;
    rec.attach(p);
    FtpUpload u;
    ASSERT_TRUE(u.start(p));
    ASSERT_TRUE(u.wait_idle(30000));
    EXPECT_EQ(u.outcome().result, Result::failed) << rec.log();
    EXPECT_EQ(u.outcome().message, utf8_to_gbk("上传出现异常"));
    {
        std::lock_guard lock(first_mutex);
        EXPECT_TRUE(first_received == body_);
    }
    EXPECT_LT(ftp.connections(), 10);
}

// A server that drops every connection after a few bytes but honours ranges:
// every retry moves new bytes, so the attempts count afresh and the file
// arrives although it takes far more connections than max_attempts.
TEST_F(MisbehavingPeerTest, RetriesThatMakeProgressGoOn) {
    ScriptedServer server([&](int fd, int) {
        std::size_t from = range_of(read_until(fd, "\r\n\r\n"));
        std::string piece = body_.substr(from, 30000);
        if (from == 0)
            write_all(fd, head_200(body_.size(), "Accept-Ranges: bytes\r\n") + piece);
        else
            write_all(fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) +
                              "-" + std::to_string(body_.size() - 1) + "/" +
                              std::to_string(body_.size()) + "\r\n\r\n" + piece);
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == body_);
    EXPECT_EQ(server.connections(), 10);
}

// A download whose server goes away mid-file: while the engine waits to
// reconnect, the task says which attempt it is on and why the last one ended
// (what the running row shows); once bytes move again it says nothing, and the
// file arrives whole.
TEST_F(MisbehavingPeerTest, RetryingTellsItsAttemptAndReasonUntilBytesMoveAgain) {
    EngineSettings s;
    s.retry_wait_ms = 100;
    s.max_attempts = 20;
    set_engine_settings(s);
    std::atomic<bool> back{false}, finish_body{false};
    const std::size_t half = 100000, more = 50000;
    auto wait_for = [](const std::atomic<bool>& flag) {
        for (int i = 0; i < 1000 && !flag.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    ScriptedServer server([&](int fd, int index) {
        std::size_t from = range_of(read_until(fd, "\r\n\r\n"));
        if (index == 0) {
            write_all(fd,
                      head_200(body_.size(), "Accept-Ranges: bytes\r\n") + body_.substr(0, half));
        } else if (index < 3) {
            // Gone: the connection closes before any answer.
        } else {
            wait_for(back);
            write_all(fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) +
                              "-" + std::to_string(body_.size() - 1) + "/" +
                              std::to_string(body_.size()) + "\r\n\r\n" + body_.substr(from, more));
            wait_for(finish_body);
            write_all(fd, body_.substr(from + more));
        }
        ::close(fd);
    });
    Download d;
    EXPECT_EQ(d.retry_state().attempt, 0) << "nothing runs yet";
    ASSERT_TRUE(d.start(param(url(server))));
    // The fourth connection waits for the test: the third retry stands meanwhile.
    for (int i = 0; i < 1000 && server.connections() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RetryState r = d.retry_state();
    EXPECT_EQ(r.attempt, 3) << rec_.log();
    EXPECT_EQ(r.reason, utf8_to_gbk("获得返回信息失败")) << rec_.log();
    EXPECT_TRUE(rec_.said(r.reason, 3)) << "the reason is the error reported last";
    back = true;
    for (int i = 0; i < 1000 && d.bytes_received() < std::int64_t(half + more); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = d.retry_state();
    EXPECT_EQ(r.attempt, 0) << "bytes move again";
    EXPECT_EQ(r.reason, "");
    EXPECT_TRUE(d.running());
    finish_body = true;
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == body_);
    EXPECT_EQ(d.retry_state().attempt, 0);
}

// The gap between bytes is not the only clock: a head or a reply sent one
// byte at a time must be complete within one receive time-out.
TEST_F(MisbehavingPeerTest, TricklingHeadsAndRepliesMeetADeadline) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'p') + "\r\nContent-Length: 5\r\n\r\n";
    std::atomic<std::size_t> first_sent{0};
    ScriptedServer http([&](int fd, int index) {
        read_until(fd, "\r\n\r\n");
        std::size_t sent = test::trickle(fd, head, 20);
        if (sent == head.size()) write_all(fd, "hello");
        if (index == 0) first_sent = sent;
        ::close(fd);
    });
    TaskParam p = param(url(http));
    p.timeout_3 = 300;
    Download d;
    ASSERT_TRUE(d.start(p));
    EXPECT_EQ(finish(d).result, Result::failed) << rec_.log();
    EXPECT_LT(first_sent.load(), head.size());

    FtpScript script;
    script.trickle_welcome_ms = 20;
    std::atomic<std::size_t> first_welcome{0};
    ScriptedServer ftp([&](int fd, int index) {
        FtpScript each = script;
        each.run(fd);
        if (index == 0) first_welcome = each.welcome_sent;
    });
    EngineRecorder rec;
    TaskParam up = upload(ftp, "data");
    up.timeout_3 = 300;
    rec.attach(up);
    FtpUpload u;
    ASSERT_TRUE(u.start(up));
    ASSERT_TRUE(u.wait_idle(30000));
    EXPECT_EQ(u.outcome().result, Result::failed);
    EXPECT_TRUE(rec.said(utf8_to_gbk("无法得到欢迎消息"), 3)) << rec.log();
    EXPECT_LT(first_welcome.load(), 204u);
}

// A CR or LF in an address, a redirect target, a user name or a password
// never reaches the wire as a line of its own.
TEST_F(MisbehavingPeerTest, ControlBytesNeverStartALineOfTheirOwn) {
    std::mutex m;
    std::vector<std::string> requests;
    ScriptedServer http([&](int fd, int) {
        std::string req = read_until(fd, "\r\n\r\n");
        {
            std::lock_guard lock(m);
            requests.push_back(req);
        }
        if (req.rfind("GET /lf ", 0) == 0)
            write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /next\nDELE /victim HTTP/1.1\r\n\r\n");
        else if (req.rfind("GET /cr ", 0) == 0)
            write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /next\rDELE /victim\r\n\r\n");
        else
            write_all(fd, head_200(5) + "hello");
        ::close(fd);
    });
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(http, "/lf"), "lf.bin")));
        EXPECT_EQ(finish(d).result, Result::success) << rec_.log();
    }
    {
        EngineRecorder rec;
        TaskParam p = param(url(http, "/cr"), "cr.bin");
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(d.wait_idle(30000));
        EXPECT_EQ(d.outcome().result, Result::failed);
        EXPECT_EQ(d.outcome().message, utf8_to_gbk("错误的url"));
    }
    {
        std::lock_guard lock(m);
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].rfind("GET /next HTTP/1.1\r\n", 0), 0u) << requests[1];
        for (const auto& r : requests) EXPECT_EQ(r.find("DELE"), std::string::npos) << r;
    }

    FtpScript script;
    ScriptedServer ftp([&](int fd, int) { script.run(fd); });
    test::write_file(dir_.path() / "up.bin", "data");
    std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.port());
    FtpUpload u;
    TaskParam p = param(base + "/up.bin\r\nDELE victim.txt");
    p.local_path = path_to_text(dir_.path() / "up.bin");
    EXPECT_FALSE(u.start(p));
    p.url = base + "/up.bin\nDELE victim.txt";
    EXPECT_FALSE(u.start(p));
    p.url = "ftp://me\nDELE victim.txt:pw@127.0.0.1:" + std::to_string(ftp.port()) + "/up.bin";
    EXPECT_FALSE(u.start(p));
    p.url = base + "/up.bin";
    p.user_name = "me\r\nDELE victim.txt";
    EXPECT_FALSE(u.start(p));
    p.user_name = "me";
    p.password = "pw\nDELE victim.txt";
    EXPECT_FALSE(u.start(p));
    EXPECT_EQ(ftp.connections(), 0);
    EXPECT_FALSE(u.running());
}

// In active mode the data connection is taken only from the server's address;
// a third party that connects first gets nothing.
TEST_F(MisbehavingPeerTest, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
    FtpScript script;
    script.dead_port = test::free_port();
    script.intruder = "127.0.0.2";
    ScriptedServer server([&](int fd, int) { script.run(fd); });
    std::string data = test::random_bytes(200000, 41);
    TaskParam p = upload(server, data);
    FtpUpload u;
    ASSERT_TRUE(u.start(p));
    Outcome o = finish(u);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log() << script.commands;
    EXPECT_TRUE(script.intruder_received.empty())
        << script.intruder_received.size() << " bytes went astray";
    EXPECT_TRUE(script.received == data);
}

// "Accept-Ranges: bytes", yet every range is answered with the whole body:
// four connections must do what one would, not fail.
TEST_F(MisbehavingPeerTest, WholeBodiesForRangesFallBackToOneConnection) {
    const std::string big = test::random_bytes(2 << 20, 51);
    std::atomic<int> ranged{0};
    ScriptedServer server([&](int fd, int index) {
        std::string req = read_until(fd, "\r\n\r\n");
        if (range_of(req) > 0) ++ranged;
        write_all(fd, head_200(big.size(), "Accept-Ranges: bytes\r\n"));
        // The first answer waits (bounded) until a further connection has asked.
        for (int i = 0; index == 0 && i < 300 && ranged.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (std::size_t at = 0; at < big.size(); at += 256 << 10)
            if (!write_all(fd, big.substr(at, 256 << 10))) break;
        ::close(fd);
    });
    TaskParam p = param(url(server), "four.bin");
    p.connections = 4;
    Download d;
    ASSERT_TRUE(d.start(p));
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_GT(ranged.load(), 0) << "the test must make the engine ask for a range";
    EXPECT_TRUE(test::read_file(dir_.path() / "four.bin") == big);
    EXPECT_TRUE(rec_.said(utf8_to_gbk("站点不支持断点续传"))) << rec_.log();
    EXPECT_EQ(o.bytes, static_cast<std::int64_t>(big.size()));
}

}  // namespace
}  // namespace qorvel::engine

namespace qorvel::engine {
namespace {

// A range answered with the whole body of other content: the file is that
// body alone, never the first bytes of one version before the rest of another.
TEST_F(MisbehavingPeerTest, ARangeAnsweredWithAnotherWholeBodyYieldsOnlyThatBody) {
    const std::string other = test::random_bytes(body_.size(), 22);
    ScriptedServer server([&](int fd, int index) {
        read_until(fd, "\r\n\r\n");
        if (index == 0)
            write_all(fd,
                      head_200(body_.size(), "Accept-Ranges: bytes\r\n") + body_.substr(0, 100000));
        else
            write_all(fd, head_200(other.size()) + other);
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == other);
    EXPECT_EQ(o.bytes, static_cast<std::int64_t>(other.size()));
}

// A "Digest: md5=..." line naming the bytes' MD5.
std::string digest_line(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    unsigned char text[64];
    int len = EVP_EncodeBlock(text, md, static_cast<int>(n));
    return "Digest: md5=" +
           std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(len)) + "\r\n";
}

// The first answer breaks off; the resume finds another total, ETag,
// Last-Modified or digest. The download starts over and yields the new version
// whole; the same validators resume where the file stopped.
TEST_F(MisbehavingPeerTest, AnotherVersionOnResumeStartsOverFromTheBeginning) {
    struct Case {
        const char* name;
        std::string first_extra, later_extra;
        std::size_t later_size;
    };
    const std::string lm1 = "Last-Modified: Tue, 01 Jul 2025 10:00:00 GMT\r\n";
    const std::string lm2 = "Last-Modified: Tue, 01 Jul 2025 10:00:01 GMT\r\n";
    const std::vector<Case> cases = {
        {"total", "", "", body_.size() + 1000},
        {"etag", "ETag: \"v1\"\r\n", "ETag: \"v2\"\r\n", body_.size()},
        {"etag appears", "", "ETag: \"v2\"\r\n", body_.size()},
        {"last-modified", lm1, lm2, body_.size()},
        {"digest", digest_line(body_), digest_line(test::random_bytes(body_.size(), 23)),
         body_.size()},
        {"same", "ETag: \"v1\"\r\n" + lm1 + digest_line(body_),
         "ETag: \"v1\"\r\n" + lm1 + digest_line(body_), body_.size()},
    };
    for (const Case& c : cases) {
        const bool same = std::string(c.name) == "same";
        const std::string later = same ? body_ : test::random_bytes(c.later_size, 23);
        std::mutex m;
        std::vector<std::size_t> ranges;
        ScriptedServer server([&](int fd, int index) {
            std::size_t from = range_of(read_until(fd, "\r\n\r\n"));
            {
                std::lock_guard lock(m);
                ranges.push_back(from);
            }
            if (index == 0) {
                write_all(fd, head_200(body_.size(), "Accept-Ranges: bytes\r\n" + c.first_extra) +
                                  body_.substr(0, 100000));
            } else if (from > 0) {
                write_all(fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes " +
                                  std::to_string(from) + "-" + std::to_string(later.size() - 1) +
                                  "/" + std::to_string(later.size()) + "\r\n" + c.later_extra +
                                  "\r\n" + later.substr(from));
            } else {
                write_all(fd, head_200(later.size(), c.later_extra) + later);
            }
            ::close(fd);
        });
        EngineRecorder rec;
        TaskParam p = param(url(server), std::string(c.name) + ".bin");
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(d.wait_idle(30000));
        ASSERT_EQ(d.outcome().result, Result::success) << c.name << rec.log();
        EXPECT_TRUE(test::read_file(dir_.path() / (std::string(c.name) + ".bin")) == later)
            << c.name;
        std::lock_guard lock(m);
        if (same) {
            EXPECT_EQ(ranges, (std::vector<std::size_t>{0, 100000})) << c.name;
        } else {
            EXPECT_EQ(ranges, (std::vector<std::size_t>{0, 100000, 0})) << c.name;
            EXPECT_TRUE(rec.said_containing(GBK("服务器上的文件"))) << c.name << rec.log();
        }
    }
}

// Two Content-Length values that disagree: the answer is unreadable, the
// task fails and nothing is left, not even the shorter file.
TEST_F(MisbehavingPeerTest, TwoDifferentContentLengthsFailTheAttempt) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nContent-Length: 1000\r\n\r\n" + body_);
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    EXPECT_EQ(o.result, Result::failed) << rec_.log();
    EXPECT_EQ(o.message, utf8_to_gbk("暂时不支持的返回, 返回号[0]"));
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

}  // namespace
}  // namespace qorvel::engine

namespace qorvel::engine {
namespace {

// Names on disk: a user's own "x.part" is neither overwritten nor in the way,
// a name of 253 bytes fits with its partial file, and a file that cannot be
// created says why instead of blaming the disk.
TEST_F(MisbehavingPeerTest, PartialFilesNeverClashNorOverflowTheName) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd, head_200(body_.size()) + body_);
        ::close(fd);
    });
    test::write_file(dir_.path() / "x.part", "mine");
    test::write_file(dir_.path() / "x.1.part", "mine too");
    {
        Download d;
        ASSERT_TRUE(d.start(param(url(server), "x")));
        Outcome o = finish(d);
        ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
        EXPECT_EQ(rec_.count(kEventLocalFileExists), 0);
        EXPECT_EQ(o.local_path, path_to_text(dir_.path() / "x"));
        EXPECT_TRUE(test::read_file(dir_.path() / "x") == body_);
        EXPECT_EQ(test::read_file(dir_.path() / "x.part"), "mine");
        EXPECT_EQ(test::read_file(dir_.path() / "x.1.part"), "mine too");
        EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"x", "x.1.part", "x.part"}));
    }
    const std::string long_name = std::string(249, 'n') + ".bin";
    {
        EngineRecorder rec;
        TaskParam p = param(url(server), long_name);
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(d.wait_idle(30000));
        ASSERT_EQ(d.outcome().result, Result::success) << rec.log();
        EXPECT_TRUE(test::read_file(dir_.path() / long_name) == body_);
        EXPECT_EQ(names_in(dir_.path()).size(), 4u);
    }
    EngineRecorder rec;
    TaskParam p = param(url(server), "no-such-folder/y.bin");
    rec.attach(p);
    Download d;
    ASSERT_TRUE(d.start(p));
    ASSERT_TRUE(d.wait_idle(30000));
    EXPECT_EQ(d.outcome().result, Result::failed);
    EXPECT_EQ(d.outcome().message,
              utf8_to_gbk("无法写入 ") + p.local_path + utf8_to_gbk("：文件夹不存在"))
        << rec.log();
}

// A file created under the final name while downloading: the caller is asked
// again and the download finishes under a free name; the other file stays.
// Refused, nothing is left and the reason says so.
TEST_F(MisbehavingPeerTest, ANameTakenWhileDownloadingIsAskedForAgain) {
    std::atomic<bool> go{false};
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        write_all(fd, head_200(body_.size()) + body_.substr(0, 1000));
        for (int i = 0; i < 500 && !go.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        write_all(fd, body_.substr(1000));
        ::close(fd);
    });
    for (int answer : {kExistsAutoRename, kExistsGiveUp}) {
        go = false;
        EngineRecorder rec;
        rec.answer = [&](int code) { return code == kEventLocalFileExists ? answer : 0; };
        TaskParam p = param(url(server), "taken.bin");
        rec.attach(p);
        Download d;
        ASSERT_TRUE(d.start(p));
        ASSERT_TRUE(wait_for_bytes(d));
        test::write_file(dir_.path() / "taken.bin", "not ours");
        go = true;
        ASSERT_TRUE(d.wait_idle(30000));
        EXPECT_EQ(rec.count(kEventLocalFileExists), 1) << rec.log();
        EXPECT_EQ(test::read_file(dir_.path() / "taken.bin"), "not ours");
        if (answer == kExistsAutoRename) {
            ASSERT_EQ(d.outcome().result, Result::success) << rec.log();
            EXPECT_EQ(d.outcome().local_path, path_to_text(dir_.path() / "taken(1).bin"));
            EXPECT_TRUE(test::read_file(dir_.path() / "taken(1).bin") == body_);
            fs::remove(dir_.path() / "taken(1).bin");
        } else {
            EXPECT_EQ(d.outcome().result, Result::failed);
            EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken.bin"});
        }
        fs::remove(dir_.path() / "taken.bin");
    }
}

}  // namespace
}  // namespace qorvel::engine
