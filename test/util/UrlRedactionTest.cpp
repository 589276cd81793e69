#include <gtest/gtest.h>

#include <string>

#include "vx/util/UrlRedaction.h"

namespace {

using vx::util::redactPassword;

TEST(UrlRedactionTest, HidesOnlyThePassword) {
    struct Row {
        std::string url;
        std::string logged;
    };
    const Row rows[] = {
        {"http://svc:s3cretpw@vault.example", "http://svc:***@vault.example"},
        {"https://svc:s3cretpw@vault.example:8443/authn/acct/host%2Fapp/authenticate",
         "https://svc:***@vault.example:8443/authn/acct/host%2Fapp/authenticate"},
        {"https://svc:pw@vault.example?x=1#y", "https://svc:***@vault.example?x=1#y"},
        // A bare '@' in the password: all of it goes.
        {"http://svc:p@ss:w@rd@vault.example/", "http://svc:***@vault.example/"},
        // Percent-encoded: the encoded ':' belongs to the user, the encoded '@' to the password.
        {"http://svc%3Aa:p%40ss@vault.example", "http://svc%3Aa:***@vault.example"},
        {"http://svc:pw@[::1]:8443/x", "http://svc:***@[::1]:8443/x"},
        // Without a scheme libcurl still reads user and password.
        {"svc:pw@vault.example/x", "svc:***@vault.example/x"},
        {"HTTPS://svc:pw@vault.example", "HTTPS://svc:***@vault.example"},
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
        {"/relative:x@y", "/relative:x@y"},
        {"", ""},
        {"@", "@"},
        {"http://", "http://"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(redactPassword(row.url), row.logged) << row.url;
    }
}

}  // namespace
