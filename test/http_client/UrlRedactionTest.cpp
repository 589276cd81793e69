#include <gtest/gtest.h>

#include <string>

#include "http_client/UrlRedaction.h"

namespace {

using vx::shared::agents::measurements::http::redactPassword;

TEST(UrlRedactionTest, HidesThePasswordLibcurlReads) {
    struct Row {
        std::string url;
        std::string logged;
    };
    const Row rows[] = {
        {"http://svc:s3cretpw@vault.example", "http://svc:***@vault.example"},
        {"https://svc:s3cretpw@vault.example:8443/authn/acct/host%2Fapp/authenticate",
         "https://svc:***@vault.example:8443/authn/acct/host%2Fapp/authenticate"},
        {"https://svc:pw@vault.example?x=1#y", "https://svc:***@vault.example?x=1#y"},
        // One to three slashes after the scheme all reach the user information.
        {"http:/svc:pw@vault.example/", "http:/svc:***@vault.example/"},
        {"http:///svc:pw@vault.example/", "http:///svc:***@vault.example/"},
        {"https:/svc:pw@vault.example", "https:/svc:***@vault.example"},
        // Without a scheme: http is guessed, and what comes before the first ':' is the user.
        {"svc:pw@vault.example/x", "svc:***@vault.example/x"},
        {"http:svc:pw@vault.example", "http:***@vault.example"},
        {"HTTPS://svc:pw@vault.example", "HTTPS://svc:***@vault.example"},
        {"HTTP:/svc:pw@vault.example", "HTTP:/svc:***@vault.example"},
        // Percent-encoded: the encoded ':' belongs to the user, the encoded '@' to the password.
        {"http://svc%3Aa:p%40ss@vault.example", "http://svc%3Aa:***@vault.example"},
        {"http://svc:p%3Aw%40d@vault.example", "http://svc:***@vault.example"},
        {"http://:pw@vault.example/", "http://:***@vault.example/"},
        // Login options: their own part where the scheme has them, else part of the password.
        {"imap://user;AUTH=*:pw@mail.example", "imap://user;AUTH=*:***@mail.example"},
        {"imap://user:pw;AUTH=*@mail.example", "imap://user:***;AUTH=*@mail.example"},
        {"http://user:pw;opt@vault.example", "http://user:***@vault.example"},
        {"http://svc:pw@[::1]:8443/x", "http://svc:***@[::1]:8443/x"},
        // Only the user information's password: the first '@' ends it.
        {"http://svc:pw@vault.example/pw@x", "http://svc:***@vault.example/pw@x"},
        // The uploader's: the agent proxy's URL and its crash path.
        {"http://agent:pw@127.0.0.1:8778/crashes", "http://agent:***@127.0.0.1:8778/crashes"},
        {"http:/agent:pw@127.0.0.1:8778/crashes", "http:/agent:***@127.0.0.1:8778/crashes"},
        // Nothing to hide.
        {"https://vault.example", "https://vault.example"},
        {"https://svc@vault.example/x", "https://svc@vault.example/x"},
        {"https://svc:@vault.example", "https://svc:@vault.example"},
        {"http://[::1]:8443/x", "http://[::1]:8443/x"},
        {"http://svc@[::1]:8443/x", "http://svc@[::1]:8443/x"},
        {"https://vault.example:8443/secrets/a:b@c", "https://vault.example:8443/secrets/a:b@c"},
        {"https://vault.example?next=u:p@other", "https://vault.example?next=u:p@other"},
        {"https://vault.example#u:p@other", "https://vault.example#u:p@other"},
        {"vault.example:8443/x@y", "vault.example:8443/x@y"},
        {"", ""},
        {"http://", "http://"},
        // Not a URL libcurl takes: everything up to the last '@' goes.
        {"http://svc:p@ss:w@rd@vault.example/", "http://***@vault.example/"},
        {"http:////svc:pw@vault.example/", "http:////***@vault.example/"},
        {"http://svc:pw@vault.example:99999/", "http://***@vault.example:99999/"},
        {"http://svc:pw@vault example/", "http://***@vault example/"},
        {std::string("http://vault.example\0svc:pw@x", 29), "http://***@x"},
        {"/relative:x@y", "***@y"},
        {"@", "***@"},
        // A line break cannot start a forged log line, with or without a password.
        {"https://vault.example/\n2026-12-13 ERROR [x] forged", "https://vault.example/%0A2026-12-13 ERROR [x] forged"},
        {"https://svc:pw@vault.example/\r\n\x7f", "https://***@vault.example/%0D%0A%7F"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(redactPassword(row.url), row.logged) << row.url;
    }
}

}  // namespace
