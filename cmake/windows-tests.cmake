# Tests left out of the Windows build, each with its reason. They still run in the Linux
# build; the Windows test run covers the rest under Wine.

# Whole test programs.
set(HP_WINDOWS_SKIP_TESTS
  hp_qr_test              # reads the symbols back with zbarimg, a Linux program
  hp_secure_test          # pebble and the local address service are Linux programs
  hp_acme_test            # its local servers are written on POSIX sockets
  hp_cmd_desktop_test     # the Linux tray, seen from a stand-in panel on a session bus
  hp_ui_desktop_test
)

# Single test files (the rest of their program builds).
set(HP_WINDOWS_SKIP_TEST_SOURCES
  core/files_test.cpp       # checks POSIX permission bits
  core/json_test.cpp        # sets the time zone with POSIX TZ rules
  keystore/keystore_test.cpp  # checks POSIX permission bits and descriptor limits
  store/crash_test.cpp      # kills a forked child mid-write
  library/enrich_test.cpp   # its local HTTPS server is written on POSIX sockets
  library/service_test.cpp  # sets HOME and TZ the POSIX way (and checks the Linux Steam folders)
  install/install_test.cpp  # its stand-in system tools are shell scripts (install_windows_test.cpp is Windows')
  app/secure_test.cpp       # the local address service is a node script, a Linux program
  cmd/terminal_test.cpp     # pseudo-terminals and network namespaces are Linux's
  cmd/roles_test.cpp        # its stand-in system (pkexec, ufw, desktop entries) is Linux's
)
