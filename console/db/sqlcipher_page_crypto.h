// The page crypto of SQLCipher 3, done with lean per-connection state.
//
// libsqlcipher's own OpenSSL provider builds a cipher context and an HMAC context for every page it
// encrypts or checks, and asks OpenSSL's DRBG for every page's IV; with OpenSSL 3 that setup costs
// several times the AES and SHA-1 work itself. This provider takes the stock one's place: AES-256-CBC
// and HMAC-SHA1 through libgcrypt with the key schedule and the HMAC key kept while they stay the
// same, and IVs taken from a pool filled by the stock provider's random source (discarded in a forked
// child). Everything else (key derivation, names, sizes, the context's copies) is the stock
// provider's, so the pages it writes are the ones the stock provider writes for the same IV, and the
// files are SQLCipher 3's as before.
//
// installSqlCipherPageCrypto() puts it in place once, before the first database is keyed; it checks
// itself against the stock provider first (same ciphertext, same MAC) and otherwise leaves the stock
// provider in place with a WARN line.
#pragma once

#include <QByteArray>
#include <QList>

namespace cv_mivo {

// True when this provider serves the pages (after the first call, whatever it returned).
bool installSqlCipherPageCrypto();
bool sqlCipherPageCryptoInstalled();

// Calls of the page operations, run in order on one context of the stock provider (`stock` true)
// or of this one, for the tests that compare them. A cipher call's `mode` is 1 to encrypt and 0 to
// decrypt; a failed call gives an empty result.
struct PageCipherCall {
    int mode = 1;
    QByteArray key, iv, in;
};
struct PageHmacCall {
    QByteArray key, in, in2;
};
QList<QByteArray> runPageCiphers(bool stock, const QList<PageCipherCall>& calls);
QList<QByteArray> runPageHmacs(bool stock, const QList<PageHmacCall>& calls);
// `count` random blocks of `size` bytes each, drawn one after the other from one context of this
// provider.
QList<QByteArray> drawPageRandom(int count, int size);

} // namespace cv_mivo
