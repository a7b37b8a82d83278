#include "QKLConnection/QKLTlsChannel.h"

#include "QKLCommon/QKLFiles.h"
#include "QKLCommon/QKLInstanceFolders.h"
#include "QKLCommon/QKLLastError.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>

namespace QKL {
namespace {

OpenSSLPtr<SSL_CTX> newContext(const SSL_METHOD* side)
{
    OpenSSLPtr<SSL_CTX> context(SSL_CTX_new(side));
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(context.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context.get(), 0);
    return context;
}

}  // namespace

std::shared_ptr<QKLTlsIdentity> QKLTlsIdentity::load()
{
    const std::string certificate = QKLInstanceFolders::etc().leaf("agent.pem");
    const std::string key = QKLInstanceFolders::etc().leaf("agent.key");

    ERR_clear_error();
    auto identity = std::make_shared<QKLTlsIdentity>();
    identity->m_context = newContext(TLS_server_method());
    SSL_CTX* context = identity->m_context.get();
    if (context && SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(context) == 1)
        return identity;

    failWith(ENOKEY,
             formatText("Cannot use the certificate %s with the key %s: %s", certificate, key, takeOpenSSLError()));
    return nullptr;
}

QKLTlsChannel::Certificates QKLTlsChannel::loadCertificates(const std::string& path)
{
    const auto text = readFile(path);
    if (!text) {
        const int code = errno;
        failWith(code, formatText("Cannot read the trusted certificates %s: %s", path, formatWin32Error(code)));
        return {};
    }

    Certificates certificates;
    const OpenSSLPtr<BIO> source(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    while (X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();
    if (certificates.empty())
        failWith(ENOKEY, formatText("There is no trusted certificate in %s", path));
    return certificates;
}

QKLTlsChannel::QKLTlsChannel(QKLHandlePtr accepted, std::shared_ptr<QKLTlsIdentity> identity)
    : QKLTcpChannel(std::move(accepted)), m_accepting(true), m_identity(std::move(identity))
{
}

QKLTlsChannel::QKLTlsChannel(std::string host, int port, Certificates trusted)
    : QKLTcpChannel(std::move(host), port), m_accepting(false), m_trusted(std::move(trusted))
{
}

SSL_CTX* QKLTlsChannel::connectingContext()
{
    // Never destroyed: operator threads may still connect while the process exits.
    static SSL_CTX* const shared = [] {
        SSL_CTX* context = newContext(TLS_client_method()).release();
        if (context) {
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_cert_verify_callback(context, verifyPeer, nullptr);
        }
        return context;
    }();
    return shared;
}

int QKLTlsChannel::verifyPeer(X509_STORE_CTX* verification, void*)
{
    const auto* session =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(verification, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const Certificates& trusted = static_cast<QKLTlsChannel*>(BIO_get_data(SSL_get_rbio(session)))->m_trusted;
    const X509* shown = X509_STORE_CTX_get0_cert(verification);
    if (std::any_of(trusted.begin(), trusted.end(), [&](const auto& pin) { return X509_cmp(pin.get(), shown) == 0; }))
        return 1;
    X509_STORE_CTX_set_error(verification, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

/// OpenSSL's own socket calls would raise SIGPIPE, and wait on a blocking socket. It gets the plain channel's.
const BIO_METHOD* QKLTlsChannel::socketMethod()
{
    static constexpr auto channelOf = [](BIO* bio) { return static_cast<QKLTlsChannel*>(BIO_get_data(bio)); };
    static constexpr auto outcome = [](BIO* bio, std::int64_t result, int direction) {
        BIO_clear_retry_flags(bio);
        if (result < 0 && errno == EAGAIN)
            BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
        else if (result < 0)
            channelOf(bio)->m_socketError = errno;
        return static_cast<int>(result);
    };
    static const BIO_METHOD* const shared = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "QKLChannel");
        BIO_meth_set_read(method, [](BIO* bio, char* buffer, int size) {
            return outcome(bio, channelOf(bio)->QKLChannel::receive(buffer, size), BIO_FLAGS_READ);
        });
        BIO_meth_set_write(method, [](BIO* bio, const char* data, int size) {
            return outcome(bio, channelOf(bio)->QKLChannel::send(std::string_view(data, size)), BIO_FLAGS_WRITE);
        });
        BIO_meth_set_ctrl(method, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH; });
        return method;
    }();
    return shared;
}

/// False, with the last error text set, on failure.
bool QKLTlsChannel::startSession()
{
    if (m_accepting && !m_identity && !(m_identity = QKLTlsIdentity::load()))
        return false;

    m_session.reset(SSL_new(m_accepting ? m_identity->m_context.get() : connectingContext()));
    BIO* socket = m_session ? BIO_new(socketMethod()) : nullptr;
    if (!socket) {
        setErrorMessage("Cannot start TLS: %s", takeOpenSSLError());
        return false;
    }
    BIO_set_data(socket, this);
    BIO_set_init(socket, 1);
    SSL_set_bio(m_session.get(), socket, socket);
    (m_accepting ? SSL_set_accept_state : SSL_set_connect_state)(m_session.get());
    return true;
}

QKLChannel::Setup QKLTlsChannel::advance()
{
    if (const Setup connection = QKLTcpChannel::advance(); connection != Setup::Done)
        return connection;
    if (!m_session && !startSession())
        return fail(EPROTO, getErrorMessage());

    ERR_clear_error();
    switch (SSL_get_error(m_session.get(), SSL_do_handshake(m_session.get()))) {
    case SSL_ERROR_NONE:
        m_trusted.clear();
        return Setup::Done;
    case SSL_ERROR_WANT_READ:
        return Setup::WantsRead;
    case SSL_ERROR_WANT_WRITE:
        return Setup::WantsWrite;
    case SSL_ERROR_SSL:
        if (SSL_get_verify_result(m_session.get()) != X509_V_OK)
            return fail(EACCES, formatText("The certificate of %s is not trusted", peerName()));
        return fail(EPROTO, formatText("The TLS handshake with %s failed: %s", peerName(), takeOpenSSLError()));
    default:
        return fail(ECONNRESET, formatText("The TLS handshake with %s was broken off", peerName()));
    }
}

std::int64_t QKLTlsChannel::receive(char* buffer, std::size_t size)
{
    // OpenSSL takes one record at a time from the socket, so what a large buffer leaves still shows as readable.
    ERR_clear_error();
    std::size_t received = 0;
    const int result = SSL_read_ex(m_session.get(), buffer, size, &received);
    if (result == 1)
        return static_cast<std::int64_t>(received);
    errno = explainFailure(result);
    return errno == 0 ? 0 : -1;
}

std::int64_t QKLTlsChannel::send(std::string_view bytes)
{
    ERR_clear_error();
    std::size_t sent = 0;
    const int result = SSL_write_ex(m_session.get(), bytes.data(), bytes.size(), &sent);
    if (result == 1)
        return static_cast<std::int64_t>(sent);
    const int code = explainFailure(result);
    errno = code != 0 ? code : EPIPE;
    return -1;
}

/// The errno value for a failed transfer; 0 for the end of the input. Packets delimit themselves, so an end without
/// the closing notice of TLS is as good as one with it.
int QKLTlsChannel::explainFailure(int result)
{
    const int kind = SSL_get_error(m_session.get(), result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)
        return EAGAIN;
    if (kind == SSL_ERROR_ZERO_RETURN)
        return 0;
    m_failed = true;
    return kind == SSL_ERROR_SYSCALL ? m_socketError : EPROTO;
}

int QKLTlsChannel::endOutput()
{
    if (isEstablished() && !m_failed && !(SSL_get_shutdown(m_session.get()) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        const int result = SSL_shutdown(m_session.get());
        if (result < 0) {
            const int code = explainFailure(result);
            ERR_clear_error();
            if (code == EAGAIN)
                return failWith(EAGAIN);
        }
    }
    return QKLTcpChannel::endOutput();
}

void QKLTlsChannel::hangUp()
{
    if (isEstablished() && !m_failed)
        SSL_shutdown(m_session.get());
    ERR_clear_error();
    QKLTcpChannel::hangUp();
}

}  // namespace QKL
