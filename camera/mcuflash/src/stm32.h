// The power microcontroller's update through its serial bootloader (the
// USART bootloader protocol, ST application note AN3155) on "/dev/ttyS1",
// with the GPIO lines that put it into the bootloader and release it.
#ifndef MCUFLASH_STM32_H
#define MCUFLASH_STM32_H

#include <cstddef>
#include <cstdint>

// Results of STM32_Upgrade.
enum {
    STM32_OK = 0,
    STM32_BLOCK_FAILED = 1,
    STM32_ERASE_FAILED = 2,
    STM32_PORT_FAILED = 3,
    STM32_IMAGE_FAILED = 4,
    STM32_FAILED = 5, // no answer, no image, unsupported chip, card lock
};

constexpr uint32_t STM32_FLASH_BASE = 0x08000000;
constexpr uint16_t STM32_NO_ID = 0xFFFF;

// Bootloader operations on the open port.
int _waitForAck(int tries);
int stm32_command(uint8_t code);
uint8_t STM32_GetVersion();
uint16_t STM32_GetID();
int stm32_writeMemory(uint32_t address, const uint8_t *data, int n);
int STM32_MassErase();
int STM32_Program(uint32_t address, const uint8_t *data, int count);
int STM32_Log();

// GPIO control of the microcontroller.
void STM32_Init();
void stm32_release();
void stm32_reset(int v);
void stm32_program(int v);

// Whether the card's automatic password is lifted around the update.
bool needToUnlockLockCard();

// The whole update from an image file or a directory of images.
int STM32_Upgrade(const char *path);

#endif
