/* The tests' scripted Node server (peers/api_server.js) seen from a C shell test: started as a child that ends when
 * its standard input closes, and its control paths asked over one connection per request. */
#ifndef KESTRIN_PEER_SERVER_H
#define KESTRIN_PEER_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell_support.h"

static pid_t peer_pid = 0;
static int peer_stdin = -1;
static int peer_port = 0;

/* Starts the server; its port, or 0 when it did not start. */
static inline int peer_start(const char* script) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 0;
  peer_pid = fork();
  if (peer_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execlp("node", "node", script, (char*)NULL);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  /* No other child of the shell (a peer the library starts) holds the server's standard input open past our close. */
  fcntl(in[1], F_SETFD, FD_CLOEXEC);
  peer_stdin = in[1];
  char line[256] = {0};
  size_t n = 0;
  while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
  close(out[0]);
  const char* at = strstr(line, "\"port\":");
  peer_port = at ? atoi(at + 7) : 0;
  return peer_port;
}

static inline void peer_stop(void) {
  if (peer_stdin >= 0) close(peer_stdin);
  if (peer_pid > 0) waitpid(peer_pid, NULL, 0);
  peer_stdin = -1;
  peer_pid = 0;
}

/* One request, the connection closed after it, read for at most 10 s: the whole answer (status line, head and
 * body) in a static buffer, empty when the server could not be asked. */
static inline const char* peer_request(const char* method, const char* path, const char* body) {
  static char answer[1 << 16];
  answer[0] = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)peer_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char head[512];
  const int n = snprintf(head, sizeof head,
                         "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %zu\r\n\r\n",
                         method, path, strlen(body));
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0 || write(fd, head, (size_t)n) != n ||
      write(fd, body, strlen(body)) != (ssize_t)strlen(body)) {
    close(fd);
    return answer;
  }
  size_t got = 0;
  ssize_t r;
  while (got + 1 < sizeof answer && (r = read(fd, answer + got, sizeof answer - 1 - got)) > 0) got += (size_t)r;
  answer[got] = 0;
  close(fd);
  return answer;
}

/* The answer's status, 0 when there was none. */
static inline int peer_status(const char* answer) { return strlen(answer) > 12 ? atoi(answer + 9) : 0; }

/* The answer's body. */
static inline const char* peer_body(const char* answer) {
  const char* start = strstr(answer, "\r\n\r\n");
  return start ? start + 4 : answer + strlen(answer);
}

/* The answer body of one request to a control path. */
static inline const char* peer_control(const char* method, const char* path, const char* body) {
  return peer_body(peer_request(method, path, body));
}

/* Scripts the server's answers (a JSON array) to one method and path; whether the server took the script. */
static inline int peer_script(const char* method, const char* path, const char* answers) {
  char body[4096];
  snprintf(body, sizeof body, "{\"method\":\"%s\",\"path\":\"%s\",\"answers\":%s}", method, path, answers);
  return strstr(peer_control("PUT", "/_peer/script", body), "\"ok\":true") != NULL;
}

/* Starts the API server from `server_js`, then loads the library at `library` into `lib`: 0 when both are up,
 * else the exit code the test ends with (the server stopped again). */
static inline int peer_and_library_start(const char* server_js, const char* library) {
  if (peer_start(server_js) <= 0) {
    fprintf(stderr, "the API server did not start\n");
    return 1;
  }
  lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    peer_stop();
    return 1;
  }
  return 0;
}

#endif
