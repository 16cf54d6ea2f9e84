/* Compiler and platform definitions of the node's userspace TCP/IP stack for POSIX hosts. The
 * stack's failed assertions go to the node's hook, which logs them and ends the node in an orderly
 * way; they never abort the process. */
#ifndef TINDREL_LWIP_ARCH_CC_H
#define TINDREL_LWIP_ARCH_CC_H

#if defined __linux__
#define LWIP_UNIX_LINUX
#elif defined __APPLE__
#define LWIP_UNIX_MACH
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1

/* The system's headers provide htons and friends. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#include <stdlib.h>
#define LWIP_RAND() ((u32_t)rand())

typedef unsigned int sys_prot_t;

void lwip_tindrel_assert(const char* message);
#define LWIP_PLATFORM_ASSERT(x) lwip_tindrel_assert(x)

#ifdef __cplusplus
}
#endif

#endif /* TINDREL_LWIP_ARCH_CC_H */
