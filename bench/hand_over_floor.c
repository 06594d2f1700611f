/* The floor for a second launch: a C program that does only the hand-over.
 * It connects to the running program's single-instance socket, writes the
 * message a second launch writes (its arguments, working directory and
 * activation token, in the same form), waits for the answer and ends.
 *
 *   hand_over_floor SOCKET [ARGUMENT...]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Appends `text` as a JSON string. */
static size_t put_string(char* out, size_t at, const char* text) {
  out[at++] = '"';
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out[at++] = '\\';
      out[at++] = (char)*p;
    } else if (*p < 0x20) {
      at += (size_t)sprintf(out + at, "\\u%04x", *p);
    } else {
      out[at++] = (char)*p;
    }
  }
  out[at++] = '"';
  return at;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static char message[1 << 20];
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == NULL) return 3;
  const char* token = getenv("XDG_ACTIVATION_TOKEN");
  if (token == NULL || *token == '\0') token = getenv("DESKTOP_STARTUP_ID");

  size_t at = 4;
  at += (size_t)sprintf(message + at, "{\"args\":[");
  for (int i = 2; i < argc; ++i) {
    if (i > 2) message[at++] = ',';
    if (at + 6 * strlen(argv[i]) + 64 > sizeof message) return 4;
    at = put_string(message, at, argv[i]);
  }
  at += (size_t)sprintf(message + at, "],\"cwd\":");
  at = put_string(message, at, cwd);
  if (token != NULL && *token != '\0') {
    at += (size_t)sprintf(message + at, ",\"token\":");
    at = put_string(message, at, token);
  }
  message[at++] = '}';
  uint32_t body = (uint32_t)(at - 4);
  for (int i = 0; i < 4; ++i) message[i] = (char)((body >> (8 * i)) & 0xFF);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 5;
  strcpy(addr.sun_path, argv[1]);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 6;
  if (send(fd, message, at, MSG_NOSIGNAL) != (ssize_t)at) return 7;
  char ok[2];
  if (recv(fd, ok, 2, MSG_WAITALL) != 2 || memcmp(ok, "OK", 2) != 0) return 8;
  close(fd);
  return 0;
}
