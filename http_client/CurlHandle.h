#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_client/ICurlHandle.h"
#include "http_client/StringUpload.h"
#include "http_client/TrustStore.h"

namespace vx::shared::agents::measurements::http {

// The libcurl easy-handle wrapper. Owns every text, list, blob, MIME structure and upload body it
// hands to libcurl, so callers pass plain values. One thread at a time; never logs, never throws.
// Given a default trust, a transfer of a handle that keeps libcurl's default CA file and directory
// verifies against that shared store instead of having libcurl parse them again, and fails with
// 77 when that store cannot be loaded. Trust options set on the native handle are honoured: a CRL
// file, CURLSSLOPT_NO_PARTIALCHAIN or a CA blob make the connection read the default trust into a
// store of its own, as libcurl would. A CA file, CA directory or TLS-context function must be set
// through this class (setCaInfo, setCaPath, setSslCtxCallback): set on the native handle, they are
// replaced for each transfer. A transfer run for a request that can be stopped (see RequestStop)
// uses libcurl's progress function to stop it: one set on the native handle is not called then,
// and progress is off again after such a transfer.
class CurlHandle : public ICurlHandle {
public:
    CurlHandle();
    explicit CurlHandle(std::shared_ptr<TrustStore> trust);
    ~CurlHandle() override;
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    std::shared_ptr<CurlBlob> createBlob(const std::string& bytes) override;

    int32_t getResponseCode() const override;
    double getNameLookupTime() const override;
    double getConnectTime() const override;
    double getAppConnectTime() const override;
    double getPreTransferTime() const override;
    double getStartTransferTime() const override;
    double getTotalTime() const override;
    Microseconds getNameLookupTimeUs() const override;
    Microseconds getConnectTimeUs() const override;
    Microseconds getAppConnectTimeUs() const override;
    Microseconds getPreTransferTimeUs() const override;
    Microseconds getStartTransferTimeUs() const override;
    Microseconds getTotalTimeUs() const override;
    std::string getPrimaryIp() const override;
    std::string getEffectiveUrl() const override;
    std::string getRedirectUrl() const override;
    long getOsErrno() const override;
    std::string getErrorMessage() const override;
    CURL* getNativeHandle() const override;

    bool init() override;
    void reset() override;
    Result perform() override;

    Result setHttpProxyTunnel(bool enabled) override;
    Result setAllowedProtocols(const std::vector<Protocol>& protocols) override;
    Result setUrl(const std::string& url) override;
    Result setUserAgent(const std::string& userAgent) override;
    Result setAcceptEncoding(const std::string& encoding) override;
    Result setCookieFile(const std::string& path) override;
    Result setHeaders(const std::vector<std::string>& lines) override;
    Result setFollowLocation(bool follow) override;
    Result setHsts(HstsMode mode) override;
    Result setMethod(HttpMethod method) override;
    Result setBody(HttpMethod method, const std::string& body) override;
    Result setBodyStream(HttpMethod method, DataFunction read, void* userdata, uint64_t size) override;
    Result setMimePost(const Fields& fields, const Fields& files) override;
    Result setHttpAuth(AuthType type, const std::string& user, const std::string& password) override;
    Result setHttpVersion(HttpVersion version) override;
    Result setUnrestrictedAuth(bool enabled) override;
    Result setFailOnError(bool enabled) override;
    Result setFtpPort(const std::string& port) override;
    Result setUsernameAndPassword(const std::string& user, const std::string& password) override;
    Result setUpload(DataFunction read, void* userdata, uint64_t size) override;
    Result setDnsCacheTimeout(const Seconds& timeout) override;
    Result setResolve(const std::string& host, const std::vector<std::string>& addresses,
                      uint16_t port) override;
    Result setIpResolve(IpResolve resolve) override;
    Result setInterface(const std::string& name) override;
    Result setConnectionReuse(bool reuse) override;
    Result setTimeout(const Seconds& timeout) override;
    Result setTimeoutMs(const Milliseconds& timeout) override;
    Result setProxy(const std::string& proxy) override;
    Result setProxyAuth(AuthType type, const std::string& user, const std::string& password) override;
    Result setSslVersion(SslVersion version) override;
    Result setSslCipherList(const std::string& ciphers) override;
    Result setSslVerifyPeer(bool verify) override;
    Result setSslVerifyHost(bool verify) override;
    Result setCaInfoBlob(const std::shared_ptr<CurlBlob>& blob) override;
    Result setClientCertificate(const std::shared_ptr<CurlBlob>& key,
                                const std::shared_ptr<CurlBlob>& certificate) override;
    Result unsupportedOption() override;
    Result setCaInfo(const std::string& path) override;
    Result setCaPath(const std::string& directory) override;
    Result setLegacyTls(const LegacyTlsOptions& options) override;
    Result setUseSsl(UseSsl mode) override;
    Result setSignalsEnabled(bool enabled) override;
    Result setDebugCallback(DebugFunction function, void* userdata) override;
    Result setReadCallback(DataFunction function, void* userdata) override;
    Result setWriteCallback(DataFunction function, void* userdata) override;
    Result setHeaderCallback(DataFunction function, void* userdata) override;
    Result setSslCtxCallback(SslContextFunction function, void* userdata) override;
    Result setOpenSocketCallback(OpenSocketFunction function, void* userdata) override;

    // CURLOPT_SSL_CTX_FUNCTION installed by setLegacyTls; `handle` is the CurlHandle. The flags are
    // read here, when a connection's OpenSSL context is built, so later setLegacyTls calls count.
    static CURLcode tlsContextCallback(CURL* curl, void* sslContext, void* handle);
    // CURLOPT_SSL_CTX_FUNCTION while a transfer uses the shared trust: verification uses the shared
    // store, then the handle's own TLS-context function (the legacy-TLS one) runs as before.
    static CURLcode sharedTrustContextCallback(CURL* curl, void* sslContext, void* handle);

private:
    // Whether a stopping transfer may leave its name look-up to end by itself.
    void setQuickExit(bool enabled);
    bool leftLookupBehind(Result code) const;
    using ListRelease = void (*)(curl_slist*);
    struct EasyCleanup {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct MimeFree {
        void operator()(curl_mime* structure) const { curl_mime_free(structure); }
    };

    Result setStringOption(CURLoption option, const std::string& text);
    Result setLongOption(CURLoption option, long value);
    Result setBlobOption(CURLoption option, const std::shared_ptr<CurlBlob>& blob);
    template <typename Function>
    Result setFunctionAndData(CURLoption functionOption, Function function, CURLoption dataOption,
                              void* userdata);
    template <typename Enum>
    Result setEnumOption(CURLoption option, Enum value);
    Result setAuth(CURLoption authOption, CURLoption credentialsOption, AuthType type,
                   const std::string& user, const std::string& password);
    Result setList(CURLoption option, const std::vector<std::string>& lines);
    Result installTlsCallback();
    bool adoptSharedTrust();
    // OpenSSL's certificate verification while the shared trust is in use; `trust` is the
    // TrustStore. Honours what libcurl put into the connection's own store.
    static int verifyPeer(X509_STORE_CTX* chain, void* trust);
    // `code` is the transfer's result.
    void dropSharedTrust(Result code);
    void registerErrorBuffer();
    void releaseOwnedLists();

    std::vector<std::pair<ListRelease, curl_slist*>> ownedLists;
    std::unique_ptr<curl_mime, MimeFree> mime;
    char errorBuffer[CURL_ERROR_SIZE];
    LegacyTlsOptions tlsOptions;
    bool tlsCallbackInstalled = false;
    std::unique_ptr<CURL, EasyCleanup> easyHandle;
    std::map<CURLoption, std::string> stringOptions;
    std::map<CURLoption, std::shared_ptr<CurlBlob>> blobOptions;
    std::unique_ptr<UploadBody> uploadBody;
    // The shared default trust, the handle's own trust choices and its TLS-context function as
    // libcurl holds them, and the store in force during a transfer.
    std::shared_ptr<TrustStore> defaultTrust;
    bool ownTrust = false;
    SslContextFunction contextFunction = nullptr;
    void* contextData = nullptr;
    TrustStore::StorePtr sharedTrust;
};

}  // namespace vx::shared::agents::measurements::http
