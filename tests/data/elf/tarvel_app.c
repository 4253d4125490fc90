/* A small application for the device, built only to give the firmware reader a real ELF file:
 * code and constants in program flash, initialised data loaded from flash, and zeroed data. */
volatile unsigned int counter;                              /* .bss: no bytes in the file */
unsigned int table[8] = {1, 1, 2, 3, 5, 8, 13, 21};         /* .data: loaded from flash */
static const char banner[] = "Tarvel application 1.0";      /* .rodata */

int main(void) {
    unsigned int sum = 0;
    for (unsigned int k = 0; k < sizeof table / sizeof table[0]; ++k)
        sum += table[k] * (unsigned char)banner[k];
    for (;;)
        counter += sum;
}
