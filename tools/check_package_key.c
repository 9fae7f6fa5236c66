/* check_package_key <file>: exits 0 when the file holds one ECDSA P-256 public key whose point is
   on the curve (libcrypto's full public-key check), else prints why on standard error and exits
   1. Built and run on the build machine when CMake is configured (cmake/package_key_check.cmake),
   for the native and the Windows build alike: Wine's CNG takes a point off the curve as a key, so
   the Windows crypto can't be the judge. */
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

/* A P-256 SubjectPublicKeyInfo with an uncompressed point: these 26 bytes, then 04, x and y. */
static const unsigned char kPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

static int fail(const char* why) {
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    fprintf(stderr, "%s (%s)\n", why, ERR_reason_error_string(code));
  } else {
    fprintf(stderr, "%s\n", why);
  }
  return 1;
}

/* The point itself, before libcrypto's key decoder sees it: its refusal of an off-curve point
   would otherwise read as "unsupported". */
static int pointIsOnCurve(const unsigned char* point, size_t size) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = group != NULL ? EC_POINT_new(group) : NULL;
  int ok = p != NULL && EC_POINT_oct2point(group, p, point, size, NULL) == 1 && !EC_POINT_is_at_infinity(group, p) &&
           EC_POINT_is_on_curve(group, p, NULL) == 1;
  EC_POINT_free(p);
  EC_GROUP_free(group);
  return ok;
}

static int check(BIO* in) {
  char* name = NULL;
  char* header = NULL;
  unsigned char* der = NULL;
  long size = 0;
  if (PEM_read_bio(in, &name, &header, &der, &size) != 1) return fail("no PEM block");
  int status = 1;
  char group[64] = "";
  const unsigned char* at = der;
  EVP_PKEY* key = NULL;
  EVP_PKEY_CTX* ctx = NULL;
  if (strcmp(name, "PUBLIC KEY") != 0) {
    fail("not a PUBLIC KEY block");
  } else if (size != (long)sizeof kPrefix + 65 || memcmp(der, kPrefix, sizeof kPrefix) != 0 ||
             der[sizeof kPrefix] != 0x04) {
    fail("not an ECDSA P-256 public key with an uncompressed point");
  } else if (!pointIsOnCurve(der + sizeof kPrefix, 65)) {
    fail("the point is not on the P-256 curve");
  } else if ((key = d2i_PUBKEY(NULL, &at, size)) == NULL || at != der + size) {
    fail("libcrypto can't read the key");
  } else if (!EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_group_name(key, group, sizeof group, NULL) != 1 ||
             strcmp(group, "prime256v1") != 0) {
    fail("not an ECDSA P-256 public key");
  } else if ((ctx = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL)) == NULL || EVP_PKEY_public_check(ctx) != 1) {
    fail("the key fails libcrypto's public-key check");
  } else {
    status = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return status;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: check_package_key <public key PEM file>\n");
    return 2;
  }
  BIO* in = BIO_new_file(argv[1], "rb");
  if (in == NULL) return fail("can't open the file");
  int status = check(in);
  /* One key per file: a second block would be a key that is never used. */
  char* name = NULL;
  char* header = NULL;
  unsigned char* der = NULL;
  long size = 0;
  ERR_clear_error();
  if (status == 0 && PEM_read_bio(in, &name, &header, &der, &size) == 1) {
    status = fail("more than one PEM block");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(in);
  return status;
}
