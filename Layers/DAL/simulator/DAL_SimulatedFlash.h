// The flash of the simulated cameras: a 16 MiB image in process memory,
// mirrored to the file "flash_content.bin" (the raw image, byte for byte).
// Erased flash reads 0xFF; words are 32-bit little-endian at any byte
// address from 0 to 0xFFFFFB; sectors are 64 KiB.
//
// Every change is written to the file at once, and only the bytes it
// changed: when a changing operation returns, its bytes are in the file, for
// another process to read and to stay there when this process ends or is
// killed (nothing is forced to the disk: a crash of the machine itself may
// lose them). The file is kept open and mapped from the first change on, so
// a change costs a copy into the file's pages and no call to the system.
//
// A file that is missing or not 16 MiB long is first written whole. The
// file kept open is checked again (still the file at the path, still 16 MiB)
// at the first change SIMUL_FLASH_RECHECK_MS after the last check: a file
// removed or replaced meanwhile is written whole anew, the image with every
// change included. Whoever rewrites or shortens the file while the flash is
// in use loads it again afterwards (Simul_File_Read), as opening a camera
// does; a change that meets a file shortened by another before the check
// would fault. The file is never opened through a symbolic link and is
// created readable and writable by its owner only. All simulated cameras of
// the process share the image; one lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MAL_Context;

inline constexpr uint64_t SIMUL_FLASH_SIZE = 16u * 1024u * 1024u;
inline constexpr uint64_t SIMUL_FLASH_SECTOR_SIZE = 65536;
inline constexpr uint64_t SIMUL_FLASH_MAX_WORD_ADDRESS = 0xFFFFFB;
inline constexpr char SIMUL_FLASH_DEFAULT_FILE[] = "flash_content.bin";
inline constexpr uint32_t SIMUL_FLASH_RECHECK_MS = 1;

// Where the file lies: "flash_content.bin" in the working directory unless
// set otherwise. Setting a path lets the file kept open go and makes the
// next access load the image from the new one.
void Simul_File_SetPath(const std::string& path);
std::string Simul_File_GetPath();

// Lets the file kept open go, erases the image and loads the file into it
// (a missing or short file leaves the rest erased). The argument is not
// used; always 0.
[[nodiscard]] int32_t Simul_File_Read(void* unused = nullptr);
// Writes the whole image to the file: 0; -1009 when the file cannot be
// opened; -1010 when the write fails.
[[nodiscard]] int32_t Simul_File_Write();

// One word. 0; -1009 for a null context or output; -1010 for an address
// above 0xFFFFFB or when the file could not be written (the image keeps the
// new word).
[[nodiscard]] int32_t Simul_File_Flash_Write32(MAL_Context* ctx, uint64_t address, uint32_t value);
[[nodiscard]] int32_t Simul_File_Flash_Read32(MAL_Context* ctx, uint64_t address, uint32_t* value);

// The memory operations of the flash memory layer. Bytes are taken word by
// word from the address; a word beyond 0xFFFFFB ends the operation with
// -1001, the words before it done. A failed file write also answers -1001.
[[nodiscard]] int32_t Simul_File_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* source,
                               uint64_t length);
[[nodiscard]] int32_t Simul_File_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* destination,
                              uint64_t length);
// Erases the 64 KiB sector holding the address: 0; -1009 for a null context;
// -1010 for an address above 0xFFFFFB or a failed file write.
[[nodiscard]] int32_t Simul_File_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);

// ---- test hook: a power cut of the flash ----
// One changing operation of the flash (a word write, a buffer write or a
// sector erase) as the trace records it.
struct SimulFlashOperation {
  uint64_t address = 0;
  uint64_t length = 0;  // bytes written, or the sector size for an erase
  bool erase = false;
  bool cut = false;  // the operation met the cut and failed
};

// Starts a trace of the changing operations (the earlier trace is dropped),
// numbered from 0, without a cut.
void Simul_File_TraceOperations();
// The same, and every flash operation from the changing operation with that
// number on fails: changing ones answer their error code, reads too. The
// operation that meets the cut writes the whole words of the first half of
// its bytes (a torn write; an erase erases nothing); the file keeps what
// reached it. Loading the file again, as every opening of a simulated
// camera does, ends the cut (the trace goes on).
void Simul_File_CutAt(uint64_t operation);
// Ends the trace and any cut.
void Simul_File_StopTrace();
std::vector<SimulFlashOperation> Simul_File_TracedOperations();
[[nodiscard]] bool Simul_File_IsCut();
