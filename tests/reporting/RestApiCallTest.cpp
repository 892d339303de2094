// RestApiCall against the test collector (tools/collector.py) in a network namespace of its
// own. The client side runs as a separate process (vornel_upload) started with "ip netns exec",
// which is what gives it the router namespace's hosts file (api.vornel.example -> collector)
// and CA bundle (the test CA); an in-process call would see the machine's files instead.

#include "reporting/RestApiCall.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using vornel::test::fileExists;
using vornel::test::LogCapture;
using vornel::test::NamespaceProcess;
using vornel::test::NetworkNamespace;
using vornel::test::readFile;
using vornel::test::shell;
using vornel::test::TempDir;

const std::string kCollector = std::string(VORNEL_SOURCE_DIR) + "/tools/collector.py";

std::string uploadTool() {
    // vornel_upload is built next to the test binary.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vornel_upload";
}

/// The names in Folder that debug copies of uploads to Path get.
std::vector<std::string> uploadCopies(const std::string& Path, const std::string& Folder = "/tmp") {
    std::string prefix = Path;
    std::replace(prefix.begin(), prefix.end(), '/', '-');
    prefix += "-";
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

/// Removes every debug copy for Path when it goes, also when a test fails.
class UploadCopiesCleanup {
public:
    explicit UploadCopiesCleanup(std::string path) : Path(std::move(path)) {}
    ~UploadCopiesCleanup() {
        for (const auto& name : uploadCopies(Path)) {
            std::filesystem::remove(name);
        }
    }
    UploadCopiesCleanup(const UploadCopiesCleanup&) = delete;
    UploadCopiesCleanup& operator=(const UploadCopiesCleanup&) = delete;

private:
    std::string Path;
};

/// A test CA, a server certificate for api.vornel.example and a client certificate signed by
/// it, and a client certificate from a second CA; RSA keys, since the client insists on an
/// ECDHE-RSA cipher. Made once per test process.
struct Certificates {
    TempDir Dir;
    std::string file(const std::string& name) const { return Dir.file(name); }

    Certificates() {
        Dir.write("server.ext",
                  "basicConstraints=CA:FALSE\n"
                  "subjectAltName=DNS:api.vornel.example\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n");
        Dir.write("client.ext",
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=clientAuth\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n");
        const std::string d = Dir.path() + "/";
        const std::string quiet = " >>" + d + "openssl.log 2>&1";
        auto makeCa = [&](const std::string& name, const std::string& cn) {
            return "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + cn +
                   "' -addext basicConstraints=critical,CA:TRUE -addext "
                   "keyUsage=critical,keyCertSign,cRLSign -keyout " +
                   d + name + ".key -out " + d + name + ".pem" + quiet;
        };
        auto makeLeaf = [&](const std::string& name, const std::string& cn, const std::string& ca,
                            const std::string& ext) {
            return "openssl req -newkey rsa:2048 -nodes -subj '/CN=" + cn + "' -keyout " + d +
                   name + ".key -out " + d + name + ".csr" + quiet + " && openssl x509 -req -in " +
                   d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
                   ".key -CAcreateserial -days 2 -extfile " + d + ext + " -out " + d + name +
                   ".pem" + quiet;
        };
        const std::vector<std::string> commands = {
            makeCa("ca", "Vornel Test CA"),
            makeCa("otherca", "Some Other CA"),
            makeLeaf("server", "api.vornel.example", "ca", "server.ext"),
            makeLeaf("client", "vornel test router", "ca", "client.ext"),
            makeLeaf("otherclient", "vornel test router", "otherca", "client.ext"),
        };
        for (const auto& command : commands) {
            if (shell(command) != 0) {
                throw std::runtime_error("openssl failed: " + readFile(d + "openssl.log"));
            }
        }
    }
};

/// The hosts file and CA bundle that "ip netns exec" puts in place for a namespace, removed
/// when the object goes.
class NetnsEtc {
public:
    explicit NetnsEtc(const std::string& netns) : Dir("/etc/netns/" + netns) {
        std::filesystem::create_directories(Dir + "/ssl/certs");
        std::ofstream(Dir + "/hosts") << "127.0.0.1 localhost\n192.0.2.10 api.vornel.example\n";
    }
    ~NetnsEtc() {
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
        // Leave /etc/netns itself only when someone else still has an entry in it.
        std::filesystem::remove("/etc/netns", ignored);
    }
    NetnsEtc(const NetnsEtc&) = delete;
    NetnsEtc& operator=(const NetnsEtc&) = delete;

    void trust(const std::string& caFile) const {
        std::filesystem::copy_file(caFile, Dir + "/ssl/certs/ca-certificates.crt",
                                   std::filesystem::copy_options::overwrite_existing);
    }

private:
    std::string Dir;
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

/// What one run of vornel_upload gave.
struct UploadResult {
    std::string Status;  ///< what it printed, without the newline
    std::string Log;     ///< what it logged
};

/// A router namespace that resolves api.vornel.example to 192.0.2.10 and trusts the test CA,
/// wired to a "cloud" namespace that holds that address and runs the collector.
class RestApiCallNetworkTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(router.run("ip link add up0 type veth peer name wan0 netns " + cloud.name() +
                             " && ip addr add 192.0.2.1/24 dev up0 && ip link set up0 up"),
                  0);
        ASSERT_EQ(cloud.run("ip addr add 192.0.2.10/24 dev wan0 && ip link set wan0 up"), 0);
        etc.trust(certs.file("ca.pem"));
    }

    void startCollector(const std::string& mode) {
        collector = std::make_unique<NamespaceProcess>(
            cloud,
            std::vector<std::string>{"/usr/bin/python3", kCollector, received.path(), "--listen",
                                     "192.0.2.10", "--cert", certs.file("server.pem"), "--key",
                                     certs.file("server.key"), "--ca", certs.file("ca.pem"),
                                     "--mode", mode},
            work.file("collector.log"));
        ASSERT_TRUE(collector->waitForOutput("listening on 192.0.2.10:443")) << collector->output();
    }

    /// Runs vornel_upload in the router namespace; debugging (and with it the copy under /tmp)
    /// only when the upload is off.
    UploadResult upload(const std::string& path, const json& body, const std::string& client,
                        bool doUpload = true) {
        const std::string bodyFile = work.write("body.json", body.dump());
        const std::string out = work.file("upload.out");
        const std::string err = work.file("upload.err");
        const int rc =
            shell("ip netns exec " + router.name() + " " + uploadTool() + " " + path + " " +
                  bodyFile + " " + certs.file(client + ".pem") + " " + certs.file(client + ".key") +
                  (doUpload ? " 1 0" : " 0 1") + " >" + out + " 2>" + err);
        EXPECT_EQ(rc, 0) << readFile(err);
        std::string status = readFile(out);
        if (!status.empty() && status.back() == '\n') {
            status.pop_back();
        }
        return {status, readFile(err)};
    }

    /// The requests that reached the collector, one line each.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(received.file("requests.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    const Certificates& certs = certificates();
    TempDir work;
    TempDir received;
    NetworkNamespace router;
    NetworkNamespace cloud;
    NetnsEtc etc{router.name()};
    std::unique_ptr<NamespaceProcess> collector;  // declared last: stopped first
};

TEST_F(RestApiCallNetworkTest, PostsCompactJsonWithClientCertificate) {
    startCollector("normal");
    struct Case {
        std::string name;
        std::string path;
        json body;
        std::string expectedStatus;
        std::string storedAs;  ///< "" when the collector keeps nothing
        std::string expectedText;
    };
    const std::vector<Case> cases = {
        {"device report", "v1/uploaddevices",
         json::array({{{"MacOid", "AA:BB:CC"},
                       {"DhcpHostname", "living room tv"},
                       {"DnsQueries", "a.example b.example "}}}),
         "200", "1-uploaddevices.json",
         R"([{"DhcpHostname":"living room tv","DnsQueries":"a.example b.example ","MacOid":"AA:BB:CC"}])"},
        {"empty array", "v1/uploadstats", json::array(), "200", "2-uploadstats.json", "[]"},
        {"unknown path", "v1/nosuchapi", json::array({1}), "404", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UploadResult result = upload(c.path, c.body, "client");
        EXPECT_EQ(result.Status, c.expectedStatus) << result.Log;
        EXPECT_EQ(result.Log.find("easy_perform"), std::string::npos) << result.Log;
        if (!c.storedAs.empty()) {
            EXPECT_EQ(readFile(received.file(c.storedAs)), c.expectedText);
        }
    }
    const std::vector<std::string> expected = {
        "POST /v1/uploaddevices application/json vornel/1.0.0",
        "POST /v1/uploadstats application/json vornel/1.0.0",
        "POST /v1/nosuchapi application/json vornel/1.0.0",
    };
    EXPECT_EQ(requests(), expected);
}

TEST_F(RestApiCallNetworkTest, FailsWithoutMutualTrust) {
    startCollector("normal");
    const json body = json::array({{{"MacOid", "AA:BB:CC"}}});
    {
        SCOPED_TRACE("client certificate from another CA");
        const UploadResult result = upload("v1/uploaddevices", body, "otherclient");
        EXPECT_EQ(result.Status, "0");
        // 58 would mean the client could not even load its certificate.
        EXPECT_EQ(result.Log.find("returned 58"), std::string::npos) << result.Log;
        EXPECT_NE(result.Log.find("HostCache: Curl easy_perform returned"), std::string::npos)
            << result.Log;
    }
    {
        SCOPED_TRACE("server certificate from a CA the router does not trust");
        etc.trust(certs.file("otherca.pem"));
        const UploadResult result = upload("v1/uploaddevices", body, "client");
        EXPECT_EQ(result.Status, "0");
        EXPECT_NE(result.Log.find("HostCache: Curl easy_perform returned"), std::string::npos)
            << result.Log;
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(fileExists(received.file("1-uploaddevices.json")));
}

TEST_F(RestApiCallNetworkTest, SilentServerTimesOut) {
    startCollector("silent");
    const UploadResult result = upload("v1/uploadstats", json::array({1}), "client");
    EXPECT_EQ(result.Status, "0");
    // 28: the transfer ran out of time.
    EXPECT_NE(result.Log.find("HostCache: Curl easy_perform returned 28"), std::string::npos)
        << result.Log;
}

TEST_F(RestApiCallNetworkTest, RedirectIsReportedNotFollowed) {
    startCollector("redirect");
    const UploadResult result = upload("v1/uploadstats", json::array({1}), "client");
    EXPECT_EQ(result.Status, "301") << result.Log;
    // The answer itself is the outcome: no attempt to go on to the new location.
    EXPECT_EQ(result.Log.find("easy_perform"), std::string::npos) << result.Log;
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RestApiCallNetworkTest, NoUploadOpensNoConnectionButKeepsTheCopy) {
    startCollector("normal");
    const std::string path = "v1/vornel-test-" + std::to_string(getpid());
    UploadCopiesCleanup cleanup(path);
    const UploadResult result =
        upload(path, json::array({{{"MacOid", "AA:BB:CC"}}}), "client", false);
    EXPECT_EQ(result.Status, "0");
    EXPECT_EQ(result.Log.find("Curl"), std::string::npos) << result.Log;
    EXPECT_TRUE(requests().empty());
    const auto copies = uploadCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "[\n    {\n        \"MacOid\": \"AA:BB:CC\"\n    }\n]\n");
}

/// Hex of the octets, for vornel_report's command line.
std::string hexOf(const std::string& octets) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : octets) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return hex;
}

TEST_F(RestApiCallNetworkTest, DeviceTextsThatAreNotUtf8StillGiveAValidReport) {
    startCollector("normal");
    // A lone continuation octet, a cut two-octet sequence, an over-long encoding of "/", a
    // surrogate and an octet that never occurs in UTF-8, among valid text.
    const std::string sent = std::string("cam\xff-\xc3-\xc0\xaf-\xed\xa0\x80-\x80-") + "\xc3\xa9";
    const std::string reportTool =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vornel_report";
    const std::string path = "v1/uploaddevices";
    std::vector<std::string> before = uploadCopies(path);
    std::sort(before.begin(), before.end());

    const std::string out = work.file("report.out");
    const std::string err = work.file("report.err");
    ASSERT_EQ(
        shell("ip netns exec " + router.name() + " " + reportTool + " " + certs.file("client.pem") +
              " " + certs.file("client.key") + " 1 " + hexOf(sent) + " >" + out + " 2>" + err),
        0)
        << readFile(err);
    EXPECT_EQ(readFile(out), "200\n") << readFile(err);

    // Whatever copies appeared under /tmp meanwhile are this run's; they go at the end.
    std::vector<std::string> after = uploadCopies(path);
    std::sort(after.begin(), after.end());
    std::vector<std::string> copies;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(copies));
    struct Remove {
        std::vector<std::string>& names;
        ~Remove() {
            for (const auto& name : names) {
                std::filesystem::remove(name);
            }
        }
    } remove{copies};

    // nlohmann's parser takes only UTF-8: what reached the collector, and the copy, are JSON.
    const std::string replaced = "cam\xef\xbf\xbd-";
    const std::string received_ = readFile(received.file("1-uploaddevices.json"));
    json body;
    ASSERT_NO_THROW(body = json::parse(received_)) << received_;
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    const json& entry = body[0];
    for (const char* key : {"DhcpHostname", "DhcpVendor", "MdnsHostname", "MdnsOs", "MdnsHw",
                            "MdnsManufacturer", "MdnsModelName", "SsdpServer", "SsdpUserAgent",
                            "WsDiscoveryTypes", "WsDiscoveryXaddrs"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(entry.contains(key));
        const std::string value = entry.at(key).get<std::string>();
        EXPECT_EQ(value.rfind(replaced, 0), 0u) << value;
        // The valid "é" at the end comes through as it was sent.
        EXPECT_EQ(value.substr(value.size() - 2), "\xc3\xa9") << value;
    }
    EXPECT_EQ(
        entry.at("MdnsDeviceUrl").get<std::string>().rfind("http://a.b.c.d/cam\xef\xbf\xbd", 0),
        0u);

    ASSERT_EQ(copies.size(), 1u) << readFile(err);
    json copy;
    ASSERT_NO_THROW(copy = json::parse(readFile(copies[0])));
    EXPECT_EQ(copy, body);
}

TEST(CurlWriteFunctionTest, AppendsEveryByteAndReportsTheCount) {
    std::string out = "ab";
    char data[] = {'c', '\0', 'd', 'e', 'f', 'g'};
    EXPECT_EQ(curlwriteFunction(data, 1, 3, &out), 3u);
    EXPECT_EQ(curlwriteFunction(data + 3, 3, 1, &out), 3u);
    EXPECT_EQ(curlwriteFunction(data, 1, 0, &out), 0u);
    EXPECT_EQ(out, std::string("abc\0defg", 8));
}

TEST(UploadCopyFileNameTest, FlattensThePathAndStampsLocalTime) {
    const char* saved = getenv("TZ");
    const std::string savedTz = saved != nullptr ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::string path;
        time_t when;
        std::string folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"v1/uploaddevices", 1800000000, "/tmp", "/tmp/v1-uploaddevices-20270115-080000"},
        {"v1/uploadstats", 1800000000, "/tmp", "/tmp/v1-uploadstats-20270115-080000"},
        {"a/b//c", 1800000009, "/tmp", "/tmp/a-b--c-20270115-080009"},
        {"v1/uploadstats", 1800000000, "/var/lib/vornel",
         "/var/lib/vornel/v1-uploadstats-20270115-080000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(uploadCopyFileName(c.path, c.when, c.folder), c.expected);
    }
    if (saved != nullptr) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

class UploadCopyTest : public vornel::test::LoggingTest {};

TEST_F(UploadCopyTest, WrittenNewWithOwnerOnlyModeAndOnlyWithDebug) {
    const std::string path = "v1/vornel-copy-" + std::to_string(getpid());
    UploadCopiesCleanup cleanup(path);
    const json body = {{"Key", "value"}};

    EXPECT_EQ(RestApiCall(path, body, "cert", "key", false, false, "/tmp"), 0u);
    EXPECT_TRUE(uploadCopies(path).empty());

    EXPECT_EQ(RestApiCall(path, body, "cert", "key", false, true, "/tmp"), 0u);
    const auto copies = uploadCopies(path);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "{\n    \"Key\": \"value\"\n}\n");
    struct stat st {};
    ASSERT_EQ(lstat(copies[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UploadCopyTest, KeptInTheConfiguredFolderAndNowhereWithoutOne) {
    const std::string path = "v1/vornel-folder-" + std::to_string(getpid());
    UploadCopiesCleanup cleanup(path);
    TempDir dir;
    const json body = {{"Key", "value"}};

    EXPECT_EQ(RestApiCall(path, body, "cert", "key", false, true, dir.path()), 0u);
    const auto copies = uploadCopies(path, dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "{\n    \"Key\": \"value\"\n}\n");
    EXPECT_TRUE(uploadCopies(path).empty());

    // An empty folder keeps no copy, neither in /tmp nor in the working directory.
    EXPECT_EQ(RestApiCall(path, body, "cert", "key", false, true, ""), 0u);
    EXPECT_TRUE(uploadCopies(path).empty());
    EXPECT_EQ(uploadCopies(path, dir.path()).size(), 1u);
    EXPECT_TRUE(uploadCopies(path, "/").empty());
}

TEST_F(UploadCopyTest, ExistingNameIsNeverWrittenThrough) {
    struct Case {
        std::string name;
        bool asLink;
    };
    const std::vector<Case> cases = {{"link", true}, {"file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "v1/vornel-" + c.name + "-" + std::to_string(getpid());
        UploadCopiesCleanup cleanup(path);
        TempDir dir;
        const std::string target = dir.write("target", "untouched");
        // The call takes its time stamp itself: occupy this second and the next few.
        const time_t now = time(nullptr);
        for (time_t t = now; t <= now + 3; ++t) {
            const std::string name = uploadCopyFileName(path, t, "/tmp");
            if (c.asLink) {
                ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
            } else {
                std::ofstream(name) << "untouched";
            }
        }
        LogCapture log;
        EXPECT_EQ(RestApiCall(path, json::array({1}), "cert", "key", false, true, "/tmp"), 0u);
        const std::string text = log.text();
        EXPECT_NE(text.find("HostCache: Couldn't open /tmp/v1-vornel-" + c.name + "-"),
                  std::string::npos)
            << text;
        EXPECT_EQ(readFile(target), "untouched");
        for (const auto& name : uploadCopies(path)) {
            EXPECT_EQ(readFile(name), "untouched") << name;
        }
    }
}

}  // namespace
