// A scripted peer does what real servers won't do on demand.
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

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
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\nAccept-Ranges: bytes\r\n\r\n" +
                              body_.substr(0, 100000));
        } else {
            second_request = req;
            write_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 200000\r\nContent-Range: bytes 100000-" +
                              std::to_string(body_.size() - 1) + "/" + len + "\r\n\r\n" + body_.substr(100000));
        }
        ::close(fd);
    });
    Download d;
    ASSERT_TRUE(d.start(param(url(server))));
    Outcome o = finish(d);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log();
    EXPECT_TRUE(test::read_file(dir_.path() / "got.bin") == body_);
    EXPECT_NE(second_request.find("\r\nRange: bytes=100000-\r\n"), std::string::npos) << second_request;
    EXPECT_TRUE(rec_.said(utf8_to_gbk("等待0秒后重试")));
}

TEST_F(MisbehavingPeerTest, ShortBodyForGoodIsNeverCountedComplete) {
    ScriptedServer server([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        // Promises the whole body, sends a tenth, and ignores ranges.
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                          body_.substr(0, 30000));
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
    EXPECT_EQ(request,
              "GET /dir/f.bin?x=1 HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nReferer: http://" + host +
                  "/\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nPragma: no-cache\r\n"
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
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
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

// A minimal FTP dialogue; data goes to `received`.
struct FtpScript {
    bool refuse_login = false;
    int dead_port = 0;  // announced by PASV, nothing listens there
    std::string received;
    std::string commands;

    void run(int fd) {
        auto say = [&](const std::string& s) { write_all(fd, s + "\r\n"); };
        say("220-Scripted\r\n220 ready");
        std::string pending;
        int data_port = 0;
        for (int turn = 0; turn < 40; ++turn) {
            std::string line = read_until(fd, "\r\n", 3000);
            if (line.empty()) break;
            line = line.substr(0, line.find("\r\n"));
            commands += line + "\n";
            if (line.rfind("USER", 0) == 0) {
                say("331 password please");
            } else if (line.rfind("PASS", 0) == 0) {
                say(refuse_login ? "530 Login incorrect" : "230 welcome");
            } else if (line == "REST 100") {
                say("502 no restart");
            } else if (line == "PASV") {
                say("227 Entering Passive Mode (127,0,0,1," + std::to_string(dead_port / 256) + "," +
                    std::to_string(dead_port % 256) + ")");
            } else if (line.rfind("PORT ", 0) == 0) {
                unsigned v[6];
                std::sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
                data_port = static_cast<int>(v[4] * 256 + v[5]);
                say("200 PORT ok");
            } else if (line.rfind("STOR", 0) == 0) {
                say("150 go ahead");
                int data = test::connect_loopback("127.0.0.1", data_port);
                for (;;) {
                    std::string piece = read_until(data, "\x01\x02never", 3000);
                    if (piece.empty()) break;
                    received += piece;
                }
                ::close(data);
                say("226 done");
            } else if (line == "QUIT") {
                say("221 bye");
                break;
            } else {
                say("200 ok");
            }
        }
        ::close(fd);
    }
};

TEST_F(MisbehavingPeerTest, BadPasvAddressFallsBackToActiveMode) {
    FtpScript script;
    script.dead_port = test::free_port();
    ScriptedServer server([&](int fd, int) { script.run(fd); });
    std::string data = test::random_bytes(200000, 31);
    test::write_file(dir_.path() / "up.bin", data);
    TaskParam p = param("ftp://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/dir/up.bin");
    p.local_path = path_to_text(dir_.path() / "up.bin");
    FtpUpload u;
    ASSERT_TRUE(u.start(p));
    Outcome o = finish(u);
    ASSERT_EQ(o.result, Result::success) << gbk_to_utf8(o.message) << rec_.log() << script.commands;
    EXPECT_TRUE(script.received == data);
    EXPECT_TRUE(rec_.said(utf8_to_gbk("尝试主动模式连接")));
    EXPECT_TRUE(rec_.said(utf8_to_gbk("站点不支持断点续传")));
    EXPECT_NE(script.commands.find("USER someone\nPASS secret\n"), std::string::npos) << script.commands;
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
    test::write_file(dir_.path() / "up.bin", "data");
    TaskParam p = param("ftp://127.0.0.1:" + std::to_string(server.port()) + "/up.bin");
    p.local_path = path_to_text(dir_.path() / "up.bin");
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
        std::string head = index % 2 == 0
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
    EXPECT_TRUE(rec_.said_containing(GBK("创建文件错误"))) << rec_.log();
    EXPECT_EQ(unknown.result, Result::failed) << rec.log();
    EXPECT_EQ(rec.count(kEventEnded), 1);
    EXPECT_TRUE(rec.said_containing(GBK("创建文件错误"))) << rec.log();
}

}  // namespace
}  // namespace qorvel::engine
