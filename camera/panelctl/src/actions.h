// The alert table read from the actions file: per action id a tone list
// and a vibration list of (value, milliseconds) steps.
#ifndef PANELCTL_ACTIONS_H
#define PANELCTL_ACTIONS_H

#include <cstdio>

struct action {
    int value;
    int duration;
    action *next;
};

struct ActionPair {
    int id;
    action *tones;
    action *vibes;
    ActionPair *next;
};

// The value of a value field: a note (A-G, optional '#', octave digit) or
// a decimal number (non-digits give 0).
int makeNote(const char *token);
// Parses definitions from f into the table (adds to what is there).
void uiParseActions(FILE *f);
ActionPair *getActionPair(int id);
// The head of the table (tests and debug listings).
ActionPair *actionPairsHead();

#endif
