/* Public interface of the engine library libOrvaneQuillane4. Plain C. */
#ifndef QUILLANE_H
#define QUILLANE_H

#include <stdint.h>

#if defined(QUILLANE_BUILDING_ENGINE)
#define QUILLANE_API __attribute__((visibility("default")))
#else
#define QUILLANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine on the first call; the packed version 4.10.101.1, or 0 when start-up failed. */
QUILLANE_API uint64_t QuillaneVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLANE_H */
