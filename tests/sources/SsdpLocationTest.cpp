// The description fetch against an HTTP server of the test's own on a loopback port: what is
// taken from a document, which locations are not fetched at all, and how a slow, endless or
// oversized answer is cut off.
#include "sources/SsdpLocation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

using vornel::test::LogCapture;

namespace {

/// How long the server waits for a client that should have given up long before (ms). Only
/// against a runaway: a client still there when it ends has not kept its time-out.
constexpr int kServerPatienceMs = 20000;

/// An HTTP/1.1 server on 127.0.0.1 run by a thread of the test. For each connection it reads
/// the request head, records it and hands the socket and the request's path to the reply
/// function, then closes the connection.
class LoopbackHttpServer {
public:
    using Reply = std::function<void(int fd, const std::string& path)>;

    explicit LoopbackHttpServer(Reply reply) : ReplyWith(std::move(reply)) {
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (Listener < 0 || pipe2(StopPipe, O_CLOEXEC) != 0 ||
            bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(Listener, 8) != 0 ||
            getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot start the test's HTTP server");
        }
        Port = ntohs(address.sin_port);
        Thread = std::thread([this] { run(); });
    }

    ~LoopbackHttpServer() {
        stop();
        close(Listener);
        close(StopPipe[0]);
        close(StopPipe[1]);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(Port) + path;
    }

    /// Ends the server once every connection that reached it has been served; afterwards
    /// connections() and requests() are final.
    void stop() {
        if (Thread.joinable()) {
            const char byte = 0;
            (void)!write(StopPipe[1], &byte, 1);
            Thread.join();
        }
    }

    size_t connections() const { return Connections; }

    std::vector<std::string> requests() const {
        const std::lock_guard<std::mutex> lock(Mutex);
        return Requests;
    }

    /// For a reply: waits until the client closes its end of fd; false when the server's
    /// patience, or the server, ends first.
    bool clientHangsUp(int fd) const {
        char buffer[4096];
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, kServerPatienceMs) <= 0) {
                return false;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    return true;
                }
            } else if ((fds[1].revents & POLLIN) != 0) {
                return false;
            }
        }
    }

private:
    void run() {
        while (true) {
            pollfd fds[2] = {{Listener, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                return;
            }
            const bool stopping = (fds[1].revents & POLLIN) != 0;
            // Serve what reached the backlog before stopping, so that no connection goes
            // uncounted.
            while (true) {
                const int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                ++Connections;
                serve(fd);
                close(fd);
            }
            if (stopping) {
                return;
            }
        }
    }

    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, kServerPatienceMs) <= 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
            if (length <= 0) {
                return;
            }
            head.append(buffer, static_cast<size_t>(length));
        }
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            Requests.push_back(head);
        }
        const size_t start = head.find(' ') + 1;
        ReplyWith(fd, head.substr(start, head.find(' ', start) - start));
    }

    Reply ReplyWith;
    int Listener = -1;
    int StopPipe[2] = {-1, -1};
    uint16_t Port = 0;
    std::thread Thread;
    std::atomic<size_t> Connections{0};
    mutable std::mutex Mutex;
    std::vector<std::string> Requests;
};

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

/// The seven description fields, by name.
std::map<std::string, std::string> fieldsOf(const SsdpHost& host) {
    return {{"FriendlyName", host.FriendlyName},
            {"Manufacturer", host.Manufacturer},
            {"ManufacturerUrl", host.ManufacturerUrl},
            {"ModelName", host.ModelName},
            {"ModelUrl", host.ModelUrl},
            {"DeviceType", host.DeviceType},
            {"SerialNumber", host.SerialNumber}};
}

/// A record whose description fields hold "old", so that a test sees which ones a fetch set.
SsdpHost recordWithOldFields(const std::string& location) {
    SsdpHost host;
    host.Location = location;
    for (auto* field : {&host.FriendlyName, &host.Manufacturer, &host.ManufacturerUrl,
                        &host.ModelName, &host.ModelUrl, &host.DeviceType, &host.SerialNumber}) {
        *field = "old";
    }
    return host;
}

const std::map<std::string, std::string> kOld = fieldsOf(recordWithOldFields(""));

const char* const kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
    <friendlyName>Living Room</friendlyName>
    <manufacturer>Example Audio</manufacturer>
    <manufacturerURL>http://www.example.com/</manufacturerURL>
    <modelName>Speaker One</modelName>
    <modelURL>http://www.example.com/speaker-one</modelURL>
    <serialNumber>SN-0042</serialNumber>
    <UDN>uuid:2fac1234-31f8-11b4-a222-08002b34c003</UDN>
  </device>
</root>
)";

class SsdpLocationTest : public vornel::test::LoggingTest {};

TEST_F(SsdpLocationTest, TakesTheDescriptionFieldsOfTheDocument) {
    struct Case {
        std::string name;
        std::string document;
        std::map<std::string, std::string> changed;  // fields that differ from "old" after
    };
    const std::map<std::string, std::string> all = {
        {"FriendlyName", "Living Room"},
        {"Manufacturer", "Example Audio"},
        {"ManufacturerUrl", "http://www.example.com/"},
        {"ModelName", "Speaker One"},
        {"ModelUrl", "http://www.example.com/speaker-one"},
        {"DeviceType", "urn:schemas-upnp-org:device:MediaRenderer:1"},
        {"SerialNumber", "SN-0042"}};
    std::string oneLine = kDescription;
    std::erase(oneLine, '\n');
    const std::vector<Case> cases = {
        {"all seven fields", kDescription, all},
        // The whole document on one line, as many devices send it, after a long comment.
        {"one long line", "<!--" + std::string(20000, '-') + "-->" + oneLine, all},
        {"text split over two lines",
         "<friendlyName>Living\r\nRoom</friendlyName>\n<modelName>Speaker</modelName>",
         {{"ModelName", "Speaker"}}},
        {"element names in any case",
         "<FRIENDLYNAME>Loud</FriendlyName>",
         {{"FriendlyName", "Loud"}}},
        {"first of two elements",
         "<friendlyName>Root</friendlyName><device><friendlyName>Embedded</friendlyName>",
         {{"FriendlyName", "Root"}}},
        {"empty element", "<serialNumber></serialNumber>", {{"SerialNumber", ""}}},
        // A start tag followed by a long line without its end tag: not taken (and no crash).
        {"start tag without end tag",
         "<friendlyName>" + std::string(200000, 'x') + "\n<modelName>M</modelName>",
         {{"ModelName", "M"}}},
        {"no description", "<html>not a device</html>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(
            [&](int fd, const std::string&) { sendAll(fd, response(c.document)); });
        SsdpHost host = recordWithOldFields(server.url("http", "/description.xml"));
        EXPECT_TRUE(SsdpLocation::Get(host, 10000, false));
        std::map<std::string, std::string> expected = kOld;
        for (const auto& [field, value] : c.changed) {
            expected[field] = value;
        }
        EXPECT_EQ(fieldsOf(host), expected);

        server.stop();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind("GET /description.xml HTTP/1.1\r\n", 0), 0u) << requests[0];
        EXPECT_NE(requests[0].find("\r\nUser-Agent: vornel/1.0.0\r\n"), std::string::npos)
            << requests[0];
    }
}

TEST_F(SsdpLocationTest, FetchesPlainHttpOnlyAndFollowsNoRedirect) {
    struct Case {
        std::string name;
        std::string scheme;
        size_t connections;  // that reach the server
    };
    const std::vector<Case> cases = {
        {"https", "https", 0},
        {"ftp", "ftp", 0},
        {"redirect", "http", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](int fd, const std::string& path) {
            if (path == "/moved.xml") {
                sendAll(fd, response(kDescription));
            } else {
                // The redirect's own body holds nothing to take.
                sendAll(fd,
                        "HTTP/1.1 301 Moved Permanently\r\nLocation: /moved.xml\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
            }
        });
        SsdpHost host;
        host.Location = server.url(c.scheme, "/description.xml");
        EXPECT_TRUE(SsdpLocation::Get(host, 5000, false));
        EXPECT_EQ(fieldsOf(host), fieldsOf(SsdpHost{}));
        server.stop();
        EXPECT_EQ(server.connections(), c.connections);
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.find("/moved.xml"), std::string::npos) << request;
        }
    }
}

TEST_F(SsdpLocationTest, SilentServerCostsTheTimeOutAndSetsNothing) {
    std::atomic<bool> hungUp{false};
    LoopbackHttpServer server([&](int fd, const std::string&) {
        // Headers and the first element of the document, then nothing more.
        sendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
                "<root><device><friendlyName>Slow</friendlyName>\n");
        hungUp = server.clientHangsUp(fd);
    });
    SsdpHost host;
    host.Location = server.url("http", "/description.xml");

    LogCapture log;
    // 1500 ms: the fetch is cut after 1.5 s, which is longer than the time-out's whole seconds.
    EXPECT_FALSE(SsdpLocation::Get(host, 1500, false));
    const std::string text = log.text();
    EXPECT_NE(text.find("Ssdp info time-out after 1500 ms for " + host.Location), std::string::npos)
        << text;
    EXPECT_EQ(host.FriendlyName, "");  // the part that came is not used
    server.stop();
    EXPECT_TRUE(hungUp) << "the fetch outlasted the server's patience";
}

TEST_F(SsdpLocationTest, BodyLargerThanTheCapIsCutAndIgnored) {
    const std::string head = "<root><device><friendlyName>Big</friendlyName>\n";
    const auto bodyOf = [&](size_t size) { return head + std::string(size - head.size(), ' '); };
    struct Case {
        std::string name;
        std::function<void(int fd)> reply;
        bool taken;
    };
    std::atomic<bool> cut{false};  // the endless body ended before the server gave up
    const std::vector<Case> cases = {
        {"exactly the cap", [&](int fd) { sendAll(fd, response(bodyOf(SsdpLocation::kMaxBody))); },
         true},
        {"one octet more",
         [&](int fd) { sendAll(fd, response(bodyOf(SsdpLocation::kMaxBody + 1))); }, false},
        {"endless body",
         [&](int fd) {
             // No length: the body lasts until the connection ends, which only the client
             // can end. The server gives up after 64 MiB.
             sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + head);
             const std::string chunk(65536, ' ');
             for (int i = 0; i < 1024; ++i) {
                 if (!sendAll(fd, chunk)) {
                     cut = true;
                     return;
                 }
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](int fd, const std::string&) { c.reply(fd); });
        SsdpHost host;
        host.Location = server.url("http", "/description.xml");
        LogCapture log;
        EXPECT_TRUE(SsdpLocation::Get(host, 20000, false));
        const std::string text = log.text();
        EXPECT_EQ(host.FriendlyName, c.taken ? "Big" : "");
        const std::string warning =
            "Ssdp description from " + host.Location + " larger than 262144 octets, ignored";
        EXPECT_EQ(text.find(warning) != std::string::npos, !c.taken) << text;
    }
    EXPECT_TRUE(cut) << "the endless body was read to the end";
}

}  // namespace
