/* Python.h of CPython 3.6 includes <crypt.h>, which zig's glibc headers do
   not have (libcrypt is a library of its own). kestrin calls nothing of it;
   this stands in with the one declaration of POSIX crypt(3). tools/zig-cxx
   searches this folder after every other one. */
#ifndef KESTRIN_ZIG_CRYPT_H
#define KESTRIN_ZIG_CRYPT_H
#ifdef __cplusplus
extern "C" {
#endif
char *crypt(const char *key, const char *salt);
#ifdef __cplusplus
}
#endif
#endif
