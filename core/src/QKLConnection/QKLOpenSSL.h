// Owners and errors for the few source files that use OpenSSL.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

namespace QKL {

struct OpenSSLDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(SSL* session) const { SSL_free(session); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(X509* certificate) const { X509_free(certificate); }
};

template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter>;

/// The first of this thread's errors in words; all are forgotten.
inline std::string takeOpenSSLError()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const char* text = ERR_SYSTEM_ERROR(error) ? std::strerror(ERR_GET_REASON(error)) : ERR_reason_error_string(error);
    return text ? text : "unknown error";
}

}  // namespace QKL
