/* Symbol visibility for the halvex C ABI. */
#ifndef HALVEX_EXPORT_H
#define HALVEX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define HALVEX_EXPORT __attribute__((visibility("default")))
#else
#define HALVEX_EXPORT
#endif

#ifdef __cplusplus
#define HALVEX_EXTERN_C_BEGIN extern "C" {
#define HALVEX_EXTERN_C_END }
#else
#define HALVEX_EXTERN_C_BEGIN
#define HALVEX_EXTERN_C_END
#endif

#endif /* HALVEX_EXPORT_H */
