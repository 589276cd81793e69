/*
 * Wraps one libcurl easy handle. Its setters keep strings, blobs and lists alive in members,
 * because libcurl reads them in place. perform runs the transfer; when it runs inside a current
 * request, perform adds a progress callback that aborts once the request is stopped, and it may
 * let libcurl leave a name look-up behind, counted in AbandonedLookups. When a shared default
 * trust is configured and the handle has no trust settings of its own, perform swaps in a
 * TLS-context function for the transfer that gives the connection the shared store and verifyPeer,
 * then puts the CA options back. init and reset both return the handle to libcurl's defaults.
 */
#include "http_client/CurlHandle.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "http_client/AbandonedLookups.h"
#include "http_client/CurlOptionTables.h"
#include "http_client/ResolveEntries.h"
#include "vx/util/RequestStop.h"

namespace vx::shared::agents::measurements::http {
namespace {

// The two options that let a connection talk to servers without secure renegotiation.
constexpr uint64_t kLegacyRenegotiationOptions =
    SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION;
static_assert(kLegacyRenegotiationOptions == 0x40004, "OpenSSL changed the legacy option bits");

// When libcurl refuses the query, this returns a value-initialised Value (0, 0.0 or null), so
// every getter reports zero rather than an error code.
template <typename Value>
Value queryInfo(CURL* easy, CURLINFO info) {
    Value value{};
    if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) {
        return Value{};
    }
    return value;
}

// A null string from libcurl, for example when there is no redirect, becomes an empty string.
std::string queryText(CURL* easy, CURLINFO info) {
    const char* text = queryInfo<const char*>(easy, info);
    return text != nullptr ? std::string(text) : std::string();
}

// A transfer done for a request gives up once nobody waits for that request any more.
// libcurl calls this about once a second even while nothing moves.
#if LIBCURL_VERSION_NUM >= 0x075700
constexpr bool kQuickExitBuiltIn = true;  // CURLOPT_QUICK_EXIT came with 7.87.0
#else
constexpr bool kQuickExitBuiltIn = false;
#endif

// A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls
// this on the thread running curl_easy_perform, which is the thread that called perform, so the
// request it asks about is that caller's.
int abortWhenRequestStops(void* /*data*/, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return vx::util::CurrentRequest::stopRequested() ? 1 : 0;
}

}  // namespace

// errorBuffer starts zero-filled, so getErrorMessage returns an empty string before any transfer
// has run.
CurlHandle::CurlHandle() : errorBuffer{} {}

// Without a trust, defaultTrust stays null and adoptSharedTrust never takes over the CA options.
CurlHandle::CurlHandle(std::shared_ptr<TrustStore> trust)
    : errorBuffer{}, defaultTrust(std::move(trust)) {}

// Releases in a fixed order: the buffers handed to libcurl, then the easy handle, then the mime
// structure and the owned lists.
CurlHandle::~CurlHandle() {
    uploadBody.reset();
    blobOptions.clear();
    stringOptions.clear();
    easyHandle.reset();
    mime.reset();
    releaseOwnedLists();
}

std::shared_ptr<ICurlHandle::CurlBlob> CurlHandle::createBlob(const std::string& bytes) {
    return std::make_shared<CurlBlob>(bytes);
}

// Zero when no response was received or when the query fails.
int32_t CurlHandle::getResponseCode() const {
    return static_cast<int32_t>(queryInfo<long>(easyHandle.get(), CURLINFO_RESPONSE_CODE));
}
double CurlHandle::getNameLookupTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_NAMELOOKUP_TIME);
}
double CurlHandle::getConnectTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_CONNECT_TIME);
}
double CurlHandle::getAppConnectTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_APPCONNECT_TIME);
}
double CurlHandle::getPreTransferTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_PRETRANSFER_TIME);
}
double CurlHandle::getStartTransferTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_STARTTRANSFER_TIME);
}
double CurlHandle::getTotalTime() const {
    return queryInfo<double>(easyHandle.get(), CURLINFO_TOTAL_TIME);
}
// The microsecond getters use the _T queries, which give integral curl_off_t values instead of
// seconds as a double.
ICurlHandle::Microseconds CurlHandle::getNameLookupTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_NAMELOOKUP_TIME_T);
}
ICurlHandle::Microseconds CurlHandle::getConnectTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_CONNECT_TIME_T);
}
ICurlHandle::Microseconds CurlHandle::getAppConnectTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_APPCONNECT_TIME_T);
}
ICurlHandle::Microseconds CurlHandle::getPreTransferTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_PRETRANSFER_TIME_T);
}
ICurlHandle::Microseconds CurlHandle::getStartTransferTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_STARTTRANSFER_TIME_T);
}
ICurlHandle::Microseconds CurlHandle::getTotalTimeUs() const {
    return queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_TOTAL_TIME_T);
}
std::string CurlHandle::getPrimaryIp() const {
    return queryText(easyHandle.get(), CURLINFO_PRIMARY_IP);
}
std::string CurlHandle::getEffectiveUrl() const {
    return queryText(easyHandle.get(), CURLINFO_EFFECTIVE_URL);
}
std::string CurlHandle::getRedirectUrl() const {
    return queryText(easyHandle.get(), CURLINFO_REDIRECT_URL);
}
long CurlHandle::getOsErrno() const {
    return queryInfo<long>(easyHandle.get(), CURLINFO_OS_ERRNO);
}

// strnlen keeps the read inside the buffer even if it holds no terminator.
std::string CurlHandle::getErrorMessage() const {
    return std::string(errorBuffer, strnlen(errorBuffer, sizeof(errorBuffer)));
}

CURL* CurlHandle::getNativeHandle() const {
    return easyHandle.get();
}

bool CurlHandle::init() {
    // The old easy handle goes only after the new one has taken its place.
    std::unique_ptr<CURL, EasyCleanup> previous(easyHandle.release());
    // If curl_easy_init fails, the handle is left empty and false is returned. Stored strings,
    // blobs and lists are kept here, unlike in reset.
    easyHandle.reset(curl_easy_init());
    previous.reset();
    // A new easy handle starts from libcurl's defaults.
    ownTrust = false;
    contextFunction = nullptr;
    contextData = nullptr;
    if (!easyHandle) {
        return false;
    }
    // Every new easy handle gets the error buffer registered again, since libcurl's defaults have
    // none.
    return curl_easy_setopt(easyHandle.get(), CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
}

// Keeps the easy handle itself but drops every option, together with the strings, blobs, lists,
// mime structure and upload body that backed them.
void CurlHandle::reset() {
    stringOptions.clear();
    blobOptions.clear();
    // libcurl 7.88 crashes on curl_easy_reset(nullptr), so a handle never initialised skips libcurl.
    if (easyHandle) {
        // curl_easy_reset (7.88) keeps a resolve list that was set but not yet used and would read
        // it at the next transfer, after the release below; detach it first.
        curl_easy_setopt(easyHandle.get(), CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
        curl_easy_reset(easyHandle.get());
    }
    // Cleared and registered again because curl_easy_reset removes the error buffer option.
    std::memset(errorBuffer, 0, sizeof(errorBuffer));
    registerErrorBuffer();
    mime.reset();
    releaseOwnedLists();
    uploadBody.reset();
    tlsOptions = LegacyTlsOptions{};
    // With the flag cleared, a later setLegacyTls installs tlsContextCallback again on the reset
    // handle.
    tlsCallbackInstalled = false;
    ownTrust = false;
    contextFunction = nullptr;
    contextData = nullptr;
}

ICurlHandle::Result CurlHandle::perform() {
    // Read once, so the same value decides both the set-up before the transfer and the tear-down
    // after it.
    const bool forRequest = vx::util::CurrentRequest::active();
    // A transfer that stops for its request gives up a name look-up in progress rather than
    // wait for it (see AbandonedLookups).
    AbandonedLookups::Slot mayLeaveLookup;
    // A slot is asked for only when this libcurl has CURLOPT_QUICK_EXIT. An empty slot means the
    // bound is reached, and a stopped transfer then waits for its look-up.
    if (forRequest && kQuickExitBuiltIn) {
        mayLeaveLookup = AbandonedLookups::ofProcess().mayLeaveOne();
    }
    if (forRequest) {
        // Checked before libcurl starts, so a request already stopped gets the same code as a stop
        // during the transfer, without any connection; the slot is given back as the function
        // returns.
        if (vx::util::CurrentRequest::stopRequested()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        curl_easy_setopt(easyHandle.get(), CURLOPT_XFERINFOFUNCTION, &abortWhenRequestStops);
        curl_easy_setopt(easyHandle.get(), CURLOPT_NOPROGRESS, 0L);
        // Quick exit is on only when a slot was granted.
        setQuickExit(static_cast<bool>(mayLeaveLookup));
    }
    // Shared trust is swapped in just around curl_easy_perform and dropped right after it,
    // whatever the result.
    const bool shared = adoptSharedTrust();
    const Result code = curl_easy_perform(easyHandle.get());
    if (shared) {
        dropSharedTrust(code);
    }
    if (forRequest) {
        // Example: a stop during name resolution gives CURLE_ABORTED_BY_CALLBACK with a look-up
        // time of 0, so the slot is kept and stays counted for a while. The same code after the
        // name was known gives the slot back.
        if (mayLeaveLookup && leftLookupBehind(code)) {
            mayLeaveLookup.keep();  // otherwise the slot is given back as it goes
        }
        // Quick exit and the progress callback are turned off after every request transfer, so a
        // later perform outside a request neither aborts nor leaves a look-up behind.
        setQuickExit(false);
        curl_easy_setopt(easyHandle.get(), CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easyHandle.get(), CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
    }
    return code;
}

void CurlHandle::setQuickExit(bool enabled) {
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(easyHandle.get(), CURLOPT_QUICK_EXIT, enabled ? 1L : 0L);
#else
    (void)enabled;
#endif
}

bool CurlHandle::leftLookupBehind(Result code) const {
    // Given up (stopped, or out of time) before the name was known: its resolver thread runs on.
    return (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) &&
           queryInfo<curl_off_t>(easyHandle.get(), CURLINFO_NAMELOOKUP_TIME_T) == 0;
}

ICurlHandle::Result CurlHandle::setHttpProxyTunnel(bool enabled) {
    return setLongOption(CURLOPT_HTTPPROXYTUNNEL, enabled ? 1L : 0L);
}

// An empty list changes nothing and keeps libcurl's own protocols. A single protocol without a
// scheme rejects the whole list before anything is set; the schemes are joined with commas.
ICurlHandle::Result CurlHandle::setAllowedProtocols(const std::vector<Protocol>& protocols) {
    if (protocols.empty()) {
        return CURLE_OK;
    }
    std::string joined;
    for (const Protocol protocol : protocols) {
        const auto scheme = curl_tables::schemeOf(protocol);
        if (!scheme) {
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        joined += (joined.empty() ? "" : ",") + *scheme;
    }
    return setStringOption(CURLOPT_PROTOCOLS_STR, joined);
}

ICurlHandle::Result CurlHandle::setUrl(const std::string& url) {
    return setStringOption(CURLOPT_URL, url);
}
ICurlHandle::Result CurlHandle::setUserAgent(const std::string& userAgent) {
    return setStringOption(CURLOPT_USERAGENT, userAgent);
}
ICurlHandle::Result CurlHandle::setAcceptEncoding(const std::string& encoding) {
    return setStringOption(CURLOPT_ACCEPT_ENCODING, encoding);
}
ICurlHandle::Result CurlHandle::setCookieFile(const std::string& path) {
    return setStringOption(CURLOPT_COOKIEFILE, path);
}

ICurlHandle::Result CurlHandle::setHeaders(const std::vector<std::string>& lines) {
    return setList(CURLOPT_HTTPHEADER, lines);
}

ICurlHandle::Result CurlHandle::setFollowLocation(bool follow) {
    return setLongOption(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
}

ICurlHandle::Result CurlHandle::setHsts(HstsMode mode) {
    return setEnumOption(CURLOPT_HSTS_CTRL, mode);
}

ICurlHandle::Result CurlHandle::setMethod(HttpMethod method) {
    // An unknown method gives CURLE_BAD_FUNCTION_ARGUMENT.
    const auto customRequest = curl_tables::customRequestOf(method);
    if (!customRequest) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (customRequest->empty()) {
        return CURLE_OK;  // GET, POST and PUT are selected by the body and upload options
    }
    return setStringOption(CURLOPT_CUSTOMREQUEST, *customRequest);
}

// PUT uploads through readStringBody from a copy of the body kept in uploadBody, with a seek
// callback so that libcurl can rewind it. The other methods post the body from stringOptions with
// an explicit length.
ICurlHandle::Result CurlHandle::setBody(HttpMethod method, const std::string& body) {
    if (method == HttpMethod::PUT) {
        uploadBody = std::make_unique<UploadBody>(UploadBody{body, 0});
        Result code = setUpload(readStringBody, uploadBody.get(), body.size());
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easyHandle.get(), CURLOPT_SEEKFUNCTION, seekStringBody);
        }
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easyHandle.get(), CURLOPT_SEEKDATA, uploadBody.get());
        }
        return code;
    }
    // setMethod runs before CURLOPT_POST, so a method with a custom request word sends that word
    // while POST still supplies the body.
    Result code = setMethod(method);
    if (code == CURLE_OK) {
        code = setLongOption(CURLOPT_POST, 1L);
    }
    if (code == CURLE_OK) {
        code = setStringOption(CURLOPT_POSTFIELDS, body);
    }
    if (code == CURLE_OK) {
        // An explicit length, so zero bytes inside the body are sent as they are.
        code = setLongOption(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    return code;
}

// Splits like setBody, but the caller's read function and userdata supply the bytes and must stay
// valid until the transfer ends.
ICurlHandle::Result CurlHandle::setBodyStream(HttpMethod method, DataFunction read, void* userdata,
                                              uint64_t size) {
    if (method == HttpMethod::PUT) {
        return setUpload(read, userdata, size);
    }
    Result code = setMethod(method);
    if (code == CURLE_OK) {
        code = setLongOption(CURLOPT_POST, 1L);
    }
    if (code == CURLE_OK) {
        code = setLongOption(CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
    }
    if (code == CURLE_OK) {
        code = setReadCallback(read, userdata);
    }
    return code;
}

ICurlHandle::Result CurlHandle::setMimePost(const Fields& fields, const Fields& files) {
    // Freeing the previous structure also unbinds it from the easy handle.
    mime.reset(curl_mime_init(easyHandle.get()));
    if (!mime) {
        return CURLE_FAILED_INIT;
    }
    // curl_mime_data copies each field value; file parts are read from their path when the
    // transfer runs.
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& [name, path] : files) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_filedata(part, path.c_str());
    }
    return curl_easy_setopt(easyHandle.get(), CURLOPT_MIMEPOST, mime.get());
}

ICurlHandle::Result CurlHandle::setHttpAuth(AuthType type, const std::string& user,
                                            const std::string& password) {
    return setAuth(CURLOPT_HTTPAUTH, CURLOPT_USERPWD, type, user, password);
}

ICurlHandle::Result CurlHandle::setHttpVersion(HttpVersion version) {
    return setEnumOption(CURLOPT_HTTP_VERSION, version);
}
ICurlHandle::Result CurlHandle::setUnrestrictedAuth(bool enabled) {
    return setLongOption(CURLOPT_UNRESTRICTED_AUTH, enabled ? 1L : 0L);
}
ICurlHandle::Result CurlHandle::setFailOnError(bool enabled) {
    return setLongOption(CURLOPT_FAILONERROR, enabled ? 1L : 0L);
}
ICurlHandle::Result CurlHandle::setFtpPort(const std::string& port) {
    return setStringOption(CURLOPT_FTPPORT, port);
}

ICurlHandle::Result CurlHandle::setUsernameAndPassword(const std::string& user,
                                                       const std::string& password) {
    const Result code = setStringOption(CURLOPT_USERNAME, user);
    if (code != CURLE_OK) {
        return code;
    }
    return setStringOption(CURLOPT_PASSWORD, password);
}

// Used by both body setters for PUT: CURLOPT_UPLOAD selects PUT over HTTP and INFILESIZE gives the
// length in advance.
ICurlHandle::Result CurlHandle::setUpload(DataFunction read, void* userdata, uint64_t size) {
    Result code = setLongOption(CURLOPT_UPLOAD, 1L);
    if (code == CURLE_OK) {
        code = setLongOption(CURLOPT_INFILESIZE, static_cast<long>(size));
    }
    if (code == CURLE_OK) {
        code = setReadCallback(read, userdata);
    }
    return code;
}

ICurlHandle::Result CurlHandle::setDnsCacheTimeout(const Seconds& timeout) {
    return setLongOption(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(timeout));
}

ICurlHandle::Result CurlHandle::setResolve(const std::string& host,
                                           const std::vector<std::string>& addresses, uint16_t port) {
    return setList(CURLOPT_RESOLVE, buildResolveEntries(host, addresses, port));
}

ICurlHandle::Result CurlHandle::setIpResolve(IpResolve resolve) {
    return setEnumOption(CURLOPT_IPRESOLVE, resolve);
}
ICurlHandle::Result CurlHandle::setInterface(const std::string& name) {
    return setStringOption(CURLOPT_INTERFACE, name);
}
// Inverted: reuse true clears FORBID_REUSE.
ICurlHandle::Result CurlHandle::setConnectionReuse(bool reuse) {
    return setLongOption(CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
}
ICurlHandle::Result CurlHandle::setTimeout(const Seconds& timeout) {
    return setLongOption(CURLOPT_TIMEOUT, static_cast<long>(timeout));
}
ICurlHandle::Result CurlHandle::setTimeoutMs(const Milliseconds& timeout) {
    return setLongOption(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
}
ICurlHandle::Result CurlHandle::setProxy(const std::string& proxy) {
    return setStringOption(CURLOPT_PROXY, proxy);
}

ICurlHandle::Result CurlHandle::setProxyAuth(AuthType type, const std::string& user,
                                             const std::string& password) {
    return setAuth(CURLOPT_PROXYAUTH, CURLOPT_PROXYUSERPWD, type, user, password);
}

ICurlHandle::Result CurlHandle::setSslVersion(SslVersion version) {
    return setEnumOption(CURLOPT_SSLVERSION, version);
}
ICurlHandle::Result CurlHandle::setSslCipherList(const std::string& ciphers) {
    return setStringOption(CURLOPT_SSL_CIPHER_LIST, ciphers);
}
ICurlHandle::Result CurlHandle::setSslVerifyPeer(bool verify) {
    return setLongOption(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
}
// libcurl takes 2, not 1, to check the host name; 0 turns the check off.
ICurlHandle::Result CurlHandle::setSslVerifyHost(bool verify) {
    return setLongOption(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
}
// Every CA option of the handle's own sets ownTrust, so perform leaves libcurl's trust loading
// alone until init or reset clears the flag.
ICurlHandle::Result CurlHandle::setCaInfoBlob(const std::shared_ptr<CurlBlob>& blob) {
    ownTrust = true;
    return setBlobOption(CURLOPT_CAINFO_BLOB, blob);
}

ICurlHandle::Result CurlHandle::setClientCertificate(const std::shared_ptr<CurlBlob>& key,
                                                     const std::shared_ptr<CurlBlob>& certificate) {
    // Both the key and the certificate are read as PEM. The first failing step ends the chain, and
    // its code is returned.
    Result code = setStringOption(CURLOPT_SSLKEYTYPE, "PEM");
    if (code == CURLE_OK) {
        code = setBlobOption(CURLOPT_SSLKEY_BLOB, key);
    }
    if (code == CURLE_OK) {
        code = setStringOption(CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (code == CURLE_OK) {
        code = setBlobOption(CURLOPT_SSLCERT_BLOB, certificate);
    }
    return code;
}

ICurlHandle::Result CurlHandle::unsupportedOption() {
    return CURLE_NOT_BUILT_IN;
}

ICurlHandle::Result CurlHandle::setCaInfo(const std::string& path) {
    ownTrust = true;
    return setStringOption(CURLOPT_CAINFO, path);
}
ICurlHandle::Result CurlHandle::setCaPath(const std::string& directory) {
    ownTrust = true;
    return setStringOption(CURLOPT_CAPATH, directory);
}

// The options are copied into the handle and read by tlsContextCallback whenever libcurl builds a
// TLS context, so a later call affects the next connection without installing the callback again.
ICurlHandle::Result CurlHandle::setLegacyTls(const LegacyTlsOptions& options) {
    tlsOptions = options;
    return installTlsCallback();
}

ICurlHandle::Result CurlHandle::setUseSsl(UseSsl mode) {
    return setEnumOption(CURLOPT_USE_SSL, mode);
}
// Inverted: enabling signals clears CURLOPT_NOSIGNAL.
ICurlHandle::Result CurlHandle::setSignalsEnabled(bool enabled) {
    return setLongOption(CURLOPT_NOSIGNAL, enabled ? 0L : 1L);
}

// VERBOSE must be on for libcurl to call the debug function at all.
ICurlHandle::Result CurlHandle::setDebugCallback(DebugFunction function, void* userdata) {
    Result code = setLongOption(CURLOPT_VERBOSE, 1L);
    if (code == CURLE_OK) {
        // A null stream puts libcurl back on its default, stderr.
        code = curl_easy_setopt(easyHandle.get(), CURLOPT_STDERR, static_cast<FILE*>(nullptr));
    }
    if (code == CURLE_OK) {
        code = setFunctionAndData(CURLOPT_DEBUGFUNCTION, function, CURLOPT_DEBUGDATA, userdata);
    }
    return code;
}

ICurlHandle::Result CurlHandle::setReadCallback(DataFunction function, void* userdata) {
    return setFunctionAndData(CURLOPT_READFUNCTION, function, CURLOPT_READDATA, userdata);
}
ICurlHandle::Result CurlHandle::setWriteCallback(DataFunction function, void* userdata) {
    return setFunctionAndData(CURLOPT_WRITEFUNCTION, function, CURLOPT_WRITEDATA, userdata);
}
ICurlHandle::Result CurlHandle::setHeaderCallback(DataFunction function, void* userdata) {
    return setFunctionAndData(CURLOPT_HEADERFUNCTION, function, CURLOPT_HEADERDATA, userdata);
}
// The function is remembered so that adoptSharedTrust can tell a caller's own function from
// tlsContextCallback, and so sharedTrustContextCallback can still call it after the swap.
ICurlHandle::Result CurlHandle::setSslCtxCallback(SslContextFunction function, void* userdata) {
    const Result code = setFunctionAndData(CURLOPT_SSL_CTX_FUNCTION, function, CURLOPT_SSL_CTX_DATA, userdata);
    if (code == CURLE_OK) {
        contextFunction = function;
        contextData = userdata;
    }
    return code;
}
ICurlHandle::Result CurlHandle::setOpenSocketCallback(OpenSocketFunction function, void* userdata) {
    return setFunctionAndData(CURLOPT_OPENSOCKETFUNCTION, function, CURLOPT_OPENSOCKETDATA, userdata);
}

// Runs when libcurl creates a connection's SSL_CTX; handle is the CurlHandle passed as
// SSL_CTX_DATA. Security level 0 admits weaker keys and ciphers. The renegotiation flags are
// cleared explicitly when they are not wanted, so the context matches the options either way.
CURLcode CurlHandle::tlsContextCallback(CURL* /*curl*/, void* sslContext, void* handle) {
    if (sslContext == nullptr || handle == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const LegacyTlsOptions& options = static_cast<CurlHandle*>(handle)->tlsOptions;
    if (options.lowerSecurityLevel) {
        SSL_CTX_set_security_level(context, 0);
    }
    if (options.allowLegacyRenegotiation) {
        SSL_CTX_set_options(context, kLegacyRenegotiationOptions);
    } else {
        SSL_CTX_clear_options(context, kLegacyRenegotiationOptions);
    }
    return CURLE_OK;
}

// Takes the place of the caller's function while shared trust is adopted. It makes the shared
// store the verify store and sends chain checks to verifyPeer with the default trust. After that
// it calls the remembered function, tlsContextCallback included, if one was set.
CURLcode CurlHandle::sharedTrustContextCallback(CURL* curl, void* sslContext, void* handle) {
    if (sslContext == nullptr || handle == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    auto* self = static_cast<CurlHandle*>(handle);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // The shared store is never written to; null when the trust cannot be loaded.
    if (!self->sharedTrust || SSL_CTX_set1_verify_cert_store(context, self->sharedTrust.get()) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_cert_verify_callback(context, &verifyPeer, self->defaultTrust.get());
    if (self->contextFunction != nullptr) {
        return self->contextFunction(curl, sslContext, self->contextData);
    }
    return CURLE_OK;
}

ICurlHandle::Result CurlHandle::setStringOption(CURLoption option, const std::string& text) {
    // Stored first: libcurl keeps the pointer (and does not copy CURLOPT_POSTFIELDS).
    const std::string& stored = stringOptions[option] = text;
    return curl_easy_setopt(easyHandle.get(), option, stored.c_str());
}

ICurlHandle::Result CurlHandle::setLongOption(CURLoption option, long value) {
    return curl_easy_setopt(easyHandle.get(), option, value);
}

// A null blob is rejected before the map is touched, so an earlier blob for the same option stays
// in place.
ICurlHandle::Result CurlHandle::setBlobOption(CURLoption option, const std::shared_ptr<CurlBlob>& blob) {
    if (!blob) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    // Kept here because libcurl reads the bytes in place.
    blobOptions[option] = blob;
    return curl_easy_setopt(easyHandle.get(), option, &blob->blob);
}

// Stops at the first failure, so the data pointer is not set when libcurl refused the function.
template <typename Function>
ICurlHandle::Result CurlHandle::setFunctionAndData(CURLoption functionOption, Function function,
                                                   CURLoption dataOption, void* userdata) {
    const Result code = curl_easy_setopt(easyHandle.get(), functionOption, function);
    if (code != CURLE_OK) {
        return code;
    }
    return curl_easy_setopt(easyHandle.get(), dataOption, userdata);
}

// The enum is mapped through curl_tables; a value with no libcurl counterpart is refused before
// anything is set.
template <typename Enum>
ICurlHandle::Result CurlHandle::setEnumOption(CURLoption option, Enum value) {
    const auto mapped = curl_tables::curlValueOf(value);
    if (!mapped) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return setLongOption(option, *mapped);
}

// AuthType::None sets only the method bits and no credentials. Any other type also stores the pair
// as user:password.
ICurlHandle::Result CurlHandle::setAuth(CURLoption authOption, CURLoption credentialsOption,
                                        AuthType type, const std::string& user,
                                        const std::string& password) {
    const auto bits = curl_tables::curlValueOf(type);
    if (!bits) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    const Result code = setLongOption(authOption, *bits);
    if (code != CURLE_OK || type == AuthType::None) {
        return code;
    }
    return setStringOption(credentialsOption, user + ":" + password);
}

// After an allocation failure, the partial list is still owned and freed but never given to
// libcurl. An empty lines vector yields a null list, which clears the option. Lists from earlier
// calls stay owned until reset or destruction.
ICurlHandle::Result CurlHandle::setList(CURLoption option, const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    bool complete = true;
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (extended == nullptr) {
            complete = false;
            break;
        }
        list = extended;
    }
    // Owned whatever libcurl says, so a rejected list is still released.
    ownedLists.emplace_back(curl_slist_free_all, list);
    if (!complete) {
        return CURLE_OUT_OF_MEMORY;
    }
    return curl_easy_setopt(easyHandle.get(), option, list);
}

// Installs tlsContextCallback with this handle as its data, at most once until reset clears the
// flag.
ICurlHandle::Result CurlHandle::installTlsCallback() {
    if (tlsCallbackInstalled) {
        return CURLE_OK;
    }
    const Result code = setSslCtxCallback(tlsContextCallback, this);
    if (code == CURLE_OK) {
        tlsCallbackInstalled = true;
    }
    return code;
}

int CurlHandle::verifyPeer(X509_STORE_CTX* chain, void* trust) {
    // Before the handshake libcurl fills the connection's own store from the handle's options
    // (after its TLS-context function ran): as it does by default, that store holds nothing and
    // only libcurl's default flags, and the shared store stands in for it.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // The connection's own store is reached through the SSL recorded on the chain. Without it,
    // verification fails with an application error.
    X509_STORE* own = ssl != nullptr ? SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)) : nullptr;
    if (own == nullptr) {
        X509_STORE_CTX_set_error(chain, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Only certificate objects count, so a store holding CRLs alone leaves this false; loadInto is
    // given its negation.
    bool holdsCertificates = false;
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(own);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        holdsCertificates = holdsCertificates || X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
    }
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(own));
    // Here the store is empty and its flags are untouched, so the chain is checked as given,
    // against the shared store installed as the verify store.
    if (sk_X509_OBJECT_num(objects) == 0 && flags == TrustStore::kLibcurlStoreFlags) {
        return X509_verify_cert(chain);
    }
    // Options set on the native handle (a CRL file, partial chains refused, a CA blob) shaped the
    // own store: verify against it, with the default trust read into it as libcurl would have (a
    // CA blob takes the place of the CA file), as OpenSSL verifies against a context's store.
    if (!static_cast<const TrustStore*>(trust)->loadInto(own, !holdsCertificates)) {
        X509_STORE_CTX_set_error(chain, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        return 0;
    }
    // A fresh context over the own store, with the same leaf and untrusted certificates, the SSL
    // attached and the ssl_server purpose, as for a handshake's own check.
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> honoured(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!honoured ||
        X509_STORE_CTX_init(honoured.get(), own, X509_STORE_CTX_get0_cert(chain), X509_STORE_CTX_get0_untrusted(chain)) != 1 ||
        X509_STORE_CTX_set_ex_data(honoured.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), ssl) != 1 ||
        X509_STORE_CTX_set_default(honoured.get(), "ssl_server") != 1) {
        X509_STORE_CTX_set_error(chain, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(honoured.get());
    // The connection's security level and verify parameters are copied, so the fresh context
    // checks what the handshake would.
    X509_VERIFY_PARAM_set_auth_level(param, SSL_get_security_level(ssl));
    X509_VERIFY_PARAM_set1(param, SSL_get0_param(ssl));
    const int verified = X509_verify_cert(honoured.get());
    // The error and the verified chain are copied back, so callers see the result on the original
    // context.
    X509_STORE_CTX_set_error(chain, X509_STORE_CTX_get_error(honoured.get()));
    X509_STORE_CTX_set0_verified_chain(chain, X509_STORE_CTX_get1_chain(honoured.get()));
    return verified;
}

bool CurlHandle::adoptSharedTrust() {
    // A TLS-context function of the caller's own may look at or add to the context's store, so
    // such a handle keeps libcurl's loading, as does one given its own CA file, directory or blob.
    if (!defaultTrust || !easyHandle || ownTrust || !defaultTrust->configured() ||
        (contextFunction != nullptr && contextFunction != &tlsContextCallback)) {
        return false;
    }
    // Null when the trust cannot be loaded: the exchange then fails in the context function,
    // libcurl's 77, rather than trusting anything else.
    sharedTrust = defaultTrust->current();
    // The CA file and directory are cleared so that libcurl loads nothing itself. If any setopt
    // fails, dropSharedTrust restores the defaults and the transfer runs with libcurl's own
    // loading.
    CURL* easy = easyHandle.get();
    const bool adopted = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &sharedTrustContextCallback) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    if (!adopted) {
        dropSharedTrust(CURLE_OK);
    }
    return adopted;
}

void CurlHandle::dropSharedTrust(Result code) {
    // Only a failure caused by a null shared store gets this message, for example "error setting
    // certificate file:" followed by the configured CA file.
    if (code == CURLE_SSL_CACERT_BADFILE && !sharedTrust) {
        // In libcurl's own words, which name what could not be loaded.
        const bool file = !defaultTrust->caFile().empty();
        snprintf(errorBuffer, sizeof errorBuffer, "error setting certificate %s: %s", file ? "file" : "path",
                 file ? defaultTrust->caFile().c_str() : defaultTrust->caPath().c_str());
    }
    // Back to what the handle held before the transfer: libcurl's default file and directory.
    const auto pathOrNull = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    CURL* easy = easyHandle.get();
    curl_easy_setopt(easy, CURLOPT_CAINFO, pathOrNull(defaultTrust->caFile()));
    curl_easy_setopt(easy, CURLOPT_CAPATH, pathOrNull(defaultTrust->caPath()));
    // The caller's context function and data come back, or null ones when none was set.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, contextFunction);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, contextData);
    sharedTrust.reset();
}

void CurlHandle::registerErrorBuffer() {
    if (easyHandle) {
        curl_easy_setopt(easyHandle.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    }
}

// Calls each stored release function on its list, then forgets all of them.
void CurlHandle::releaseOwnedLists() {
    for (const auto& [release, list] : ownedLists) {
        release(list);
    }
    ownedLists.clear();
}

}  // namespace vx::shared::agents::measurements::http
