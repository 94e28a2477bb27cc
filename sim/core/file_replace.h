// Files written whole: into a new file beside the one named, renamed over it once every byte
// is in, so the name holds the old file or the new one, never half of one (whatever ends the
// program in between). A device or a pipe at the name takes the bytes directly.
#pragma once
#include <span>
#include <string>

namespace sim {

// Where `path` leads through symlinks (up to 16 of them, each relative to its own folder):
// the file a write through it reaches, even where that file is not there yet.
std::string followed_links(const std::string& path);

// 0 when a file could be written at `path` (a file there that may be written, or a folder
// that may take a new one), else the errno that says why not (ENOENT for a missing folder,
// EACCES, EROFS, EISDIR).
int replace_error(const std::string& path);

// Writes `parts` one after the other as the file at `path` (a symlink there stays one: the
// file it leads to is replaced, with its permissions). Returns 0, or the errno of the step
// that failed, nothing left behind.
int replace_file(const std::string& path, std::span<const std::span<const unsigned char>> parts);

}  // namespace sim
