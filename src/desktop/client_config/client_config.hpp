// Start here: the configuration files of MCP client applications.
//
// A client application (a desktop assistant, an editor extension) starts the
// MCP servers listed under `mcpServers` of its JSON configuration file. We
// attach it to the gateway by setting `mcpServers.quillmesh` to an entry that
// starts our bridge `qm_connector` with `--client-id <the client's id>`, and
// detach it by removing that member. Everything else in the user's file keeps
// its value; the text is written back in one pretty form.
//
//   platform.hpp        home folder, running program, operating-system name
//   client_paths.hpp    template paths, presence, locating the bridge
//   config_document.hpp strict reading of the text, the bridge entry
//   config_file.hpp     bounded reading and crash-safe editing of the file,
//                       whose steps are edit_snapshot, edit_staging,
//                       edit_swap, edit_in_place and edit_restore, with
//                       open_writers and file_lease (internal)
//   connector_edit.hpp  install_client_connector / uninstall_client_connector
//   config_locks.hpp    per-file locks (across processes too) and the scan lock
//
// Contract: every failure is a ConfigError whose message is the text of a
// `Configuration` error; no message quotes the file. The file operations
// block: callers run them on a BlockingPool, holding the file's lock. The
// component depends on core only.
#pragma once

#include "desktop/client_config/client_paths.hpp"
#include "desktop/client_config/config_document.hpp"
#include "desktop/client_config/config_error.hpp"
#include "desktop/client_config/config_file.hpp"
#include "desktop/client_config/config_locks.hpp"
#include "desktop/client_config/connector_edit.hpp"
#include "desktop/client_config/platform.hpp"
