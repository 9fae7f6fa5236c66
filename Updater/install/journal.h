// The install journal: the list of every change an install is about to make to the installation
// folder, written whole before the first of them. It is what makes an install undoable after the
// updater was stopped at any point: the next run finds it and undoes what it names.
//
// It also records what tells the install's own files from anything else, so that the undo acts
// only on what the install did (the journal lies in a folder that more programs than the updater
// may write to, and its CRC-32 only detects damage): each file's identity where the volume keeps
// identities, and its size and CRC-32, which tell it wherever identities don't hold (another
// device number after a reboot, FAT and exFAT, FUSE file systems).
//
// Its parts: a record, its framing and the format's versions (journal_record.h); the file,
// written and read (journal_file.h).
#pragma once

#include "journal_file.h"
#include "journal_record.h"
