/* Person codes: the pseudonyms that replace persons in the invoices sent to the
 * Trust Center, and their building blocks. Plain C functions, exported. */
#ifndef KOLVAN_MODEL_PERSONCODE_H
#define KOLVAN_MODEL_PERSONCODE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The Soundex letter groups by code; entry 0 lists the letters that are not
 * coded. Seven texts and a null entry. */
extern const char* const soundexTab[8];

/* 1 when c is one of '0' to '9', else 0. */
int isDigit(int c);

/* Cuts the trailing blanks of s in place and returns a pointer to its first
 * character that is not a blank (only ' ' counts). */
char* stripStr(char* s);

/* Writes the 4-character phonetic key of name and a NUL to out (5 bytes).
 * 0 done; 1 name null or empty, or out null; 2 name contains a digit;
 * 3 out of memory. */
int Soundex(char* name, char* out);

/* Writes the 30-character person code and a NUL to out (31 bytes). The four
 * inputs are stripped in place; birthDate is given as YYYYMMDD.
 * 0 done (also for a code that only carries status bits); 1 a null pointer;
 * 3 digest failed; 4 Soundex failed; 5 hashed text not of 20 to 25 characters.
 * out is unchanged unless the result is 0. */
int getPersonCode(char* name, char* firstName, char* birthDate, char* code, char* out);

/* Writes the 15-character patient code and a NUL to out (16 bytes); text is
 * stripped in place. 0 done; 1 a null pointer; 3 digest failed. */
int getPatientCode(char* text, char* out);

#ifdef __cplusplus
}
#endif

#endif
