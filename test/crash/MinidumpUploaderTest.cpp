/*
 * Runs the minidump uploader tool as a child process against a local test HTTP server, and checks
 * what it sends and how it exits. formParts splits a recorded multipart body back into named
 * parts, so the posted fields compare as a map. The fixture writes a dump file into a temporary
 * directory and builds a complete command line. Parameterised cases pin the exit status and
 * request count for each failure. Other tests check that failure messages mask the URL password
 * and that malformed command lines end with status 64.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include "crash/CrashHarness.h"
#include "support/RefusingPort.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace vx::test::crash {
namespace {

// Dump bytes with a NUL and CR LF inside, as a real minidump has.
const std::string kDumpBytes = std::string("MDMP\0\x01\r\n--x", 12) + std::string(5000, '\xAB');

// name -> content of every part of a multipart/form-data body.
std::map<std::string, std::string> formParts(const RecordedRequest& request) {
    std::map<std::string, std::string> parts;
    // A request without Content-Type reads as empty and yields no parts.
    const auto contentType = request.header("Content-Type").value_or("");
    const auto boundaryAt = contentType.find("boundary=");
    // rfind from position 0 tests for the prefix only.
    if (contentType.rfind("multipart/form-data", 0) != 0 || boundaryAt == std::string::npos) {
        return parts;
    }
    // 9 is the length of "boundary=", so everything after it to the header's end is taken as the
    // boundary.
    const std::string delimiter = "\r\n--" + contentType.substr(boundaryAt + 9);
    // The body opens with a delimiter lacking the leading CR LF; prefixing one lets the first
    // delimiter match like the rest.
    const std::string body = "\r\n" + request.body;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        // The 2 skips the CR LF after a delimiter; after the closing delimiter no further
        // delimiter exists, so the loop stops there.
        const size_t headersStart = at + delimiter.size() + 2;
        const size_t headersEnd = body.find("\r\n\r\n", headersStart);
        const size_t next = body.find(delimiter, headersStart);
        // A header block that runs past the next delimiter stops the scan.
        if (headersEnd == std::string::npos || next == std::string::npos || headersEnd > next) {
            break;
        }
        const std::string headers = body.substr(headersStart, headersEnd - headersStart);
        const size_t nameAt = headers.find("name=\"");
        if (nameAt != std::string::npos) {
            const size_t nameEnd = headers.find('"', nameAt + 6);
            // 6 is the length of name=". The content runs from after the blank line to the CR LF
            // that opens the next delimiter, so a NUL or CR LF inside the dump survives.
            parts[headers.substr(nameAt + 6, nameEnd - nameAt - 6)] =
                body.substr(headersEnd + 4, next - headersEnd - 4);
        }
        at = next;
    }
    return parts;
}

class MinidumpUploaderTest : public ::testing::Test {
protected:
    // upload returns a raw wait status, which exitStatus decodes.
    int upload(const Arguments& arguments) { return runIn(dir_.path().string(), MINIDUMP_UPLOADER, arguments); }

    Arguments commandLine(const std::string& dump, const std::string& url) const {
        // From the expected fields: a bare -b gives an empty build, each -a is split at its first
        // '=' so ExceptionMessage=a=b yields "a=b", and -xX1 arrives as opt_x.
        return {"-pvaultaccessor", "-kvx-vault-accessor", "-v0.6.0~3", "-b", "-agit=abc", "-6",
                "-aExceptionMessage=a=b", "-aCrashTime=1700000000", "-xX1",
                dump, url, "/var/log/vx-vault-accessor.log", "DEFAULT"};
    }

    // A child ended by a signal maps to -1, which no case expects.
    static int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    vx::test::TempDir dir_{"vx-uploader"};
    // Members initialise in declaration order, so the directory exists before the dump is written
    // into it.
    std::string dump_ = dir_.writeFile("crash.dmp", kDumpBytes);
};

TEST_F(MinidumpUploaderTest, PostsDumpAndFieldsAsMultipartForm) {
    TestHttpServer server;
    server.respond({201, {}, "stored"});
    ASSERT_EQ(exitStatus(upload(commandLine(dump_, server.url("/crashes")))), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/crashes");
    // The dump must arrive byte for byte, NUL and CR LF included.
    const std::map<std::string, std::string> expected = {
        {"program", "vaultaccessor"}, {"product", "vx-vault-accessor"}, {"version", "0.6.0~3"},
        {"build", ""}, {"git", "abc"}, {"ExceptionMessage", "a=b"}, {"CrashTime", "1700000000"},
        {"opt_x", "X1"}, {"security_mode", "DEFAULT"}, {"upload_file_minidump", kDumpBytes}};
    EXPECT_EQ(formParts(requests[0]), expected);
    // The tool deletes nothing.
    EXPECT_TRUE(std::filesystem::exists(dump_));
}

// answer is the test server's status, dumpPresent picks the real or a never-written dump, and
// expectedRequests counts what the server received.
struct FailureCase {
    const char* name;
    enum class Target { Server, RefusedPort } target;
    int answer;
    bool dumpPresent;
    int expectedStatus;
    size_t expectedRequests;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FailureCase& failure, std::ostream* out) {
    *out << failure.name;
}

class UploadFailureTest : public MinidumpUploaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailureTest, EndsWithItsOwnStatus) {
    const auto& param = GetParam();
    TestHttpServer server;
    server.respond({param.answer, {}, ""});
    // Created in every case but used only by RefusedPort.
    RefusingPort refused;
    const std::string url = param.target == FailureCase::Target::Server
                                ? server.url("/crashes")
                                : "http://127.0.0.1:" + std::to_string(refused.port()) + "/crashes";
    const std::string dump = param.dumpPresent ? dump_ : (dir_.path() / "missing.dmp").string();
    EXPECT_EQ(exitStatus(upload(commandLine(dump, url))), param.expectedStatus);
    EXPECT_EQ(server.requests().size(), param.expectedRequests);
}

// A 302 ends like 404 and 500 after one request; a missing dump exits 66 and a refused connection
// 75, both with no request reaching the server.
INSTANTIATE_TEST_SUITE_P(
    MinidumpUploader, UploadFailureTest,
    ::testing::Values(FailureCase{"ServerError", FailureCase::Target::Server, 500, true, 76, 1},
                      FailureCase{"NotFound", FailureCase::Target::Server, 404, true, 76, 1},
                      FailureCase{"Redirect", FailureCase::Target::Server, 302, true, 76, 1},
                      FailureCase{"MissingDump", FailureCase::Target::Server, 200, false, 66, 0},
                      FailureCase{"ConnectionRefused", FailureCase::Target::RefusedPort, 200, true, 75, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(MinidumpUploaderTest, FailureMessagesNameTheUrlWithoutItsPassword) {
    TestHttpServer server;
    server.respond({500, {}, ""});
    RefusingPort refused;
    const std::string answering = server.url("/crashes");
    // Strips the scheme so a user and password can be put before the host and path.
    const std::string hostAndPath = answering.substr(std::string("http://").size());
    const std::string refusedHost = "127.0.0.1:" + std::to_string(refused.port());
    struct Row {
        std::string url;
        int status;
        std::string shown;
    };
    // An answering server is reported as "answered 500", a refused connection as "upload to ...
    // failed", both with the password shown as ***.
    const Row rows[] = {
        {"http://svc:upl0adpw@" + hostAndPath, 76, "http://svc:***@" + hostAndPath + " answered 500"},
        {"http://svc:upl0adpw@" + refusedHost + "/crashes", 75,
         "upload to http://svc:***@" + refusedHost + "/crashes failed"},
        // libcurl takes one slash after the scheme as well.
        {"http:/svc:upl0adpw@" + refusedHost + "/crashes", 75,
         "upload to http:/svc:***@" + refusedHost + "/crashes failed"},
    };
    for (const Row& row : rows) {
        ::testing::internal::CaptureStderr();  // the tool inherits this process's standard error
        const int status = exitStatus(upload(commandLine(dump_, row.url)));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, row.status) << err;
        EXPECT_NE(err.find(row.shown), std::string::npos) << err;
        // The password must appear nowhere in the output, not only in the masked URL.
        EXPECT_EQ(err.find("upl0adpw"), std::string::npos) << err;
    }
}

TEST_F(MinidumpUploaderTest, MalformedCommandLinesAreUsageErrors) {
    const std::string url = "http://127.0.0.1:9/crashes";
    // Only the exit status is checked; every row must end with 64.
    const std::vector<Arguments> malformed = {
        {},
        {dump_, url, "/var/log/x.log"},                                 // a positional missing
        {dump_, url, "/var/log/x.log", "DEFAULT", "extra"},             // one too many
        {"-z1", dump_, url, "/var/log/x.log", "DEFAULT"},               // unknown flag
        {"-anovalue", dump_, url, "/var/log/x.log", "DEFAULT"},         // annotation without '='
        {"-a=value", dump_, url, "/var/log/x.log", "DEFAULT"},          // annotation without key
        {"", url, "/var/log/x.log", "DEFAULT"},                         // empty dump path
    };
    for (const auto& arguments : malformed) {
        // PrintToString puts the offending argument list in the failure message.
        EXPECT_EQ(exitStatus(upload(arguments)), 64) << ::testing::PrintToString(arguments);
    }
}

}  // namespace
}  // namespace vx::test::crash
