// strhash: prints the MD5 digest (RFC 1321) of its first argument as 32
// lower-case hexadecimal characters, with no line end. It takes no options
// and writes nothing to standard error.

// The one-shot MD5 is deprecated in OpenSSL 3, and it is exactly what this
// tool needs; the deprecation is silenced for this file alone.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/md5.h>

int main(int argc, char **argv)
{
    if (argc <= 1)
        return 1;

    // Hashed where it lies: the argument is never copied.
    const char *text = argv[1];
    unsigned char digest[MD5_DIGEST_LENGTH];
    if (!MD5(reinterpret_cast<const unsigned char *>(text), strlen(text), digest))
        return 1;

    char *hex = static_cast<char *>(malloc(2 * MD5_DIGEST_LENGTH + 1));
    if (!hex)
        return 1;
    static const char alphabet[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LENGTH; i++) {
        hex[2 * i] = alphabet[digest[i] >> 4];
        hex[2 * i + 1] = alphabet[digest[i] & 0x0f];
    }
    hex[2 * MD5_DIGEST_LENGTH] = '\0';

    // A failed write is not looked at: the status says the digest was handed on.
    printf("%s", hex);
    free(hex);
    return 0;
}
