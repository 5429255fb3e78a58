/*
 * Debug shell: a line-based TCP server. A client sends one command per
 * line ("<command> <arg>..."); the words are split at blanks and the
 * registered handler runs on the server's thread with its output going to
 * that client (pshell_printf). Built-in commands: "help" and "quit".
 * A line of more than PSHELL_MAX_LINE bytes, an unknown command and a
 * wrong argument count each get one error line back and run nothing.
 *
 * The server listens on one host: an address text, "localhost" or
 * "anyhost" (every interface). Callers keep it a setting that defaults to
 * the loopback address.
 */
#ifndef CAMCORE_SHELL_H
#define CAMCORE_SHELL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PSHELL_MAX_LINE = 512, PSHELL_MAX_ARGS = 32 };
enum { PSHELL_TCP = 1 };
enum { PSHELL_NON_BLOCKING = 1 };

typedef void (*PshellFunction)(int argc, char *argv[]);

/* Registers command: its handler, description and usage, the allowed
 * argument counts and whether "-h"/"?" as the only argument prints the
 * usage. 0, or -1 for a bad or repeated name. */
int pshell_addCommand(PshellFunction function, const char *command, const char *description,
                      const char *usage, uint8_t minArgs, uint8_t maxArgs, int showUsage);

/* Starts the server named name on host:port (type PSHELL_TCP; mode
 * PSHELL_NON_BLOCKING runs it on a thread of its own and returns). 0, or -1
 * when the address cannot be resolved or bound. */
int pshell_startServer(const char *name, int type, int mode, const char *host, unsigned port);
/* Stops the server and closes its client. */
void pshell_stopServer(void);
/* The port the server listens on (useful with port 0), or 0. */
unsigned pshell_serverPort(void);

/* Runs one command line with its output written to fd; for the server
 * thread and for callers that drive the shell without a socket. */
void pshell_runLine(const char *line, int fd);

/* Inside a handler: formatted output to the client. */
void pshell_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Inside a handler: prints the running command's usage. */
void pshell_showUsage(void);
/* Non-zero when s1 is a prefix of s2 at least minChars long. */
int pshell_isSubString(const char *s1, const char *s2, unsigned minChars);
/* The decimal (or 0x hexadecimal) value of text; 0 when it is not one. */
unsigned pshell_getUnsigned(const char *text);
/* Non-zero when text is an unsigned decimal or 0x hexadecimal number. */
int pshell_isUnsigned(const char *text);

#ifdef __cplusplus
}
#endif

#endif
