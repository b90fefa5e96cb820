// Stored passwords sealed with AES-256-GCM under the installation's own key file.
#include "passwd_vault.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <winapi/errors.h>

#include "support/paths.h"

namespace support::rdr {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kPrefix[] = "aes-gcm:";
constexpr char kKeyFile[] = "stored_passwords.key";

std::string key_path() {
    const TCspPaths_ *paths = csp_get_paths();
    if (!paths || !paths->path[CSP_PATH_ETC]) return {};
    return std::string(paths->path[CSP_PATH_ETC]) + "/" + kKeyFile;
}

bool fill_random(unsigned char *out, size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Reads the key file: a regular file of exactly the key's size.
bool read_key(const std::string &path, SecretBytes *key, bool *absent) {
    *absent = false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *absent = errno == ENOENT;
        return false;
    }
    struct stat status {};
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == static_cast<off_t>(kKeySize);
    if (ok) {
        key->resize(kKeySize);
        size_t done = 0;
        while (ok && done < kKeySize) {
            const ssize_t got = read(fd, key->data() + done, kKeySize - done);
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0;
            if (ok) done += static_cast<size_t>(got);
        }
    }
    close(fd);
    return ok;
}

// Writes a fresh key beside the final name and links it into place, so that a reader never sees a
// partial key and two processes making one at once agree on the first.
bool create_key(const std::string &path) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    SecretBytes key(kKeySize);
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && fill_random(key.data(), kKeySize) &&
              write_all(fd, key.data(), kKeySize) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(temporary.c_str());
    return ok;
}

DWORD installation_key(SecretBytes *key) {
    const std::string path = key_path();
    if (path.empty()) return NTE_PROVIDER_DLL_FAIL;
    bool absent = false;
    if (read_key(path, key, &absent)) return 0;
    if (!absent || !create_key(path)) return NTE_PROVIDER_DLL_FAIL;
    return read_key(path, key, &absent) ? 0 : NTE_PROVIDER_DLL_FAIL;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string base64(const unsigned char *data, size_t size) {
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data, static_cast<int>(size));
    text.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return text;
}

bool unbase64(const std::string &text, std::vector<unsigned char> *data) {
    if (text.empty() || text.size() % 4 != 0) return false;
    data->assign(3 * text.size() / 4, 0);
    const int written = EVP_DecodeBlock(data->data(), reinterpret_cast<const unsigned char *>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return false;
    size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    data->resize(static_cast<size_t>(written) - padding);
    return true;
}

}  // namespace

DWORD seal_password(const std::string &section, const char *password, std::string *sealed) {
    SecretBytes key;
    if (const DWORD status = installation_key(&key); status != 0) return status;
    const size_t length = strlen(password);
    std::vector<unsigned char> out(kNonceSize + length + kTagSize);
    if (!fill_random(out.data(), kNonceSize)) return NTE_PROVIDER_DLL_FAIL;

    Cipher cipher(EVP_CIPHER_CTX_new());
    if (!cipher) return NTE_NO_MEMORY;
    int written = 0, ignored = 0;
    const bool ok =
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
        EVP_EncryptUpdate(cipher.get(), nullptr, &ignored, reinterpret_cast<const unsigned char *>(section.data()),
                          static_cast<int>(section.size())) == 1 &&
        EVP_EncryptUpdate(cipher.get(), out.data() + kNonceSize, &written,
                          reinterpret_cast<const unsigned char *>(password), static_cast<int>(length)) == 1 &&
        EVP_EncryptFinal_ex(cipher.get(), out.data() + kNonceSize + written, &ignored) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + kNonceSize + length) == 1;
    if (!ok) return NTE_PROVIDER_DLL_FAIL;
    *sealed = kPrefix + base64(out.data(), out.size());
    return 0;
}

DWORD open_password(const std::string &section, const std::string &sealed, SecretBytes *password) {
    const size_t prefix = sizeof kPrefix - 1;
    std::vector<unsigned char> in;
    if (sealed.compare(0, prefix, kPrefix) != 0 || !unbase64(sealed.substr(prefix), &in) ||
        in.size() < kNonceSize + kTagSize)
        return ERROR_FILE_INVALID;
    SecretBytes key;
    if (const DWORD status = installation_key(&key); status != 0) return status;

    const size_t length = in.size() - kNonceSize - kTagSize;
    SecretBytes plain(length + 1);
    Cipher cipher(EVP_CIPHER_CTX_new());
    if (!cipher) return NTE_NO_MEMORY;
    int written = 0, ignored = 0;
    const bool ok =
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), in.data()) == 1 &&
        EVP_DecryptUpdate(cipher.get(), nullptr, &ignored, reinterpret_cast<const unsigned char *>(section.data()),
                          static_cast<int>(section.size())) == 1 &&
        EVP_DecryptUpdate(cipher.get(), plain.data(), &written, in.data() + kNonceSize, static_cast<int>(length)) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            in.data() + kNonceSize + length) == 1 &&
        EVP_DecryptFinal_ex(cipher.get(), plain.data() + written, &ignored) == 1;
    if (!ok) return ERROR_FILE_INVALID;
    password->resize(length);
    if (length > 0) memcpy(password->data(), plain.data(), length);
    return 0;
}

}  // namespace support::rdr
