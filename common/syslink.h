/* syslink.h -- Win32-style thread, lock and socket types over POSIX threads.
 *
 * The protocol core is written against this small interface.  Plain C;
 * compiles as C99 and as C++.
 */
#ifndef KESTRIX_SYSLINK_H
#define KESTRIX_SYSLINK_H

#include <pthread.h>

#include "eyetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A recursive lock. */
typedef struct {
  pthread_mutex_t mutex;
} CRITICAL_SECTION;

/* A thread handle: 32 bits; 0 names no thread. */
typedef UINT32 HANDLE;

/* A socket descriptor. */
typedef UINT32 SOCKET;

KX_API void InitializeCriticalSection(CRITICAL_SECTION* criticalSection);
KX_API void DeleteCriticalSection(CRITICAL_SECTION* criticalSection);
KX_API void EnterCriticalSection(CRITICAL_SECTION* CriticalSection);
KX_API void LeaveCriticalSection(CRITICAL_SECTION* CriticalSection);

KX_API unsigned long _beginthreadex(void* security, unsigned int stack_size,
                             unsigned int (*func)(void*), void* arglist,
                             unsigned int initflag, pthread_t* tid);
KX_API void _endthread(void);
KX_API void _endthreadex(unsigned int retval);

KX_API int WSACleanup(void);
KX_API int WSAGetLastError(void);
KX_API int SetThreadPriority(HANDLE handle, int priority);
KX_API int ResumeThread(HANDLE handle);

/* The library's one lock, shared by the receive thread and the API. */
KX_API void WIN32_enter_rx_exclusion(void);
KX_API void WIN32_leave_rx_exclusion(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTRIX_SYSLINK_H */
