/* Build options of the node's userspace TCP/IP stack. The stack carries the control tunnel: one
 * IP-only interface, raw TCP and UDP, driven from a stack thread of its own and from other threads
 * that hold the core lock. Options not set here keep the stack's defaults. */
#ifndef TINDREL_LWIPOPTS_H
#define TINDREL_LWIPOPTS_H

/* Threaded front end: one stack thread, started by tcpip_init and never stopped. */
#define NO_SYS 0
#define LWIP_TIMERS 1

/* Other threads call the raw interfaces directly while they hold the core lock, and the port
 * checks on every such call that the caller holds it. */
#define LWIP_TCPIP_CORE_LOCKING 1
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
/* The port's lock functions, which also record the holder for the check, and its record of the
 * stack's thread, which switches the check on. */
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
void sys_mark_tcpip_thread(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()

/* Packet input is processed by the calling thread under the core lock instead of being queued to
 * the stack thread. The port's message box holds 127 messages whatever TCPIP_MBOX_SIZE says; a
 * burst of a full receive window through the queue overflows it and loses most of the burst, while
 * input under the lock never drops and lets a fast sender wait for the stack. */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 1
#define TCPIP_MBOX_SIZE 128
#define TCPIP_THREAD_NAME "lwip-tcpip"

/* Every use of the stack's state happens under the core lock (packet input included), and all
 * memory comes from the thread-safe C heap, so the stack's extra critical sections guard nothing;
 * the port's emulation of them also reads its owner record without a lock. */
#define SYS_LIGHTWEIGHT_PROT 0

/* Only the raw interfaces are used: no sequential or socket API. */
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* All memory, pools included, comes from the C heap: there are no fixed pools to exhaust. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8
/* A packet of up to 2048 bytes enters the stack as a single buffer. */
#define PBUF_POOL_BUFSIZE 2048

/* Dual stack; the control tunnel uses IPv6 only. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 3
/* Reassembly keeps a copy of the header; the in-place variant does not fit on 64-bit hosts. */
#define IPV6_FRAG_COPYHEADER 1
/* There is no router inside the tunnel to solicit. */
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define IP_FORWARD 0
#define IP_DEFAULT_TTL 255

/* No link layer: the interface carries bare IP packets. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0

/* Packets to the interface's own addresses loop back inside the interface. */
#define LWIP_NETIF_LOOPBACK 1

#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DNS 1
#define LWIP_IGMP 1

/* TCP: a full segment with its TCP header (20 bytes) and IPv6 header (40 bytes) fills exactly
 * 1280 bytes. */
#define TCP_MSS 1220
/* A 1 MiB receive window, announced with scale 6 when the peer offers window scaling. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (1024 * 1024)
/* 1024 full segments of send space, and room for 4096 segments in the send queue. */
#define TCP_SND_BUF (1024 * TCP_MSS)
#define TCP_SND_QUEUELEN 4096
/* The stack accepts a send low-water mark only at least four segments below 64 KiB; the highest
 * value it accepts. Nothing here depends on it (it is read by the socket API only). */
#define TCP_SNDLOWAT (0xFFFF - (4 * TCP_MSS) - 1)

/* Counters are not read, and updating them from the input path would need a lock. */
#define LWIP_STATS 0

#endif /* TINDREL_LWIPOPTS_H */
