// Question kinds and exam kinds by name: the codes that papers and exam services carry. The
// console, the exam engine and the agent name the same codes in common/question_kinds.h.

export const KIND = Object.freeze({
  SINGLE_CHOICE: 1,        // one right option
  MULTI_CHOICE: 2,         // several right options
  JUDGE: 3,                // true or false
  BLANK: 4,                // fill in the blanks
  COMPOSITE: 20,           // sub-questions, each with a kind of its own
  OFFICE_TEXT: 21,         // office documents the office suite opens: a text,
  OFFICE_SPREADSHEET: 22,  // a spreadsheet
  OFFICE_PRESENTATION: 23, // a presentation
  OTHER_OFFICE_FIRST: 31,  // office operations nothing on the machine opens
  OTHER_OFFICE_LAST: 33,
  WEB_FIRST: 51,           // web operations
  WEB_LAST: 59,
  BROWSER: 60,             // a browser operation
  SHOW_FIRST: 100,         // show-only items, no answer
  SHOW_PLAIN: 100,         // a plain show item
  SHOW_LAST: 110,
});

export const isChoice = (t) => t === KIND.SINGLE_CHOICE || t === KIND.MULTI_CHOICE;
// Choice, judge and blank: answered on the page, their answer text given back as it was saved.
export const isObjective = (t) => t >= KIND.SINGLE_CHOICE && t <= KIND.BLANK;
export const isOfficeDocument = (t) => t >= KIND.OFFICE_TEXT && t <= KIND.OFFICE_PRESENTATION;
export const isOfficeOperation = (t) =>
  isOfficeDocument(t) || (t >= KIND.OTHER_OFFICE_FIRST && t <= KIND.OTHER_OFFICE_LAST);
export const isWeb = (t) => t >= KIND.WEB_FIRST && t <= KIND.WEB_LAST;
// The operations: office, web and browser questions, which the page itself does not answer.
export const isOperation = (t) => isOfficeOperation(t) || isWeb(t) || t === KIND.BROWSER;
export const isShow = (t) => t >= KIND.SHOW_FIRST && t <= KIND.SHOW_LAST;

// The exam kinds a service is created with (its examFrom); only a retestable exam takes retests.
export const EXAM_KIND = Object.freeze({
  ORDINARY: 1,
  PRACTICE: 11,
  HOMEWORK: 12,
  QUIZ: 13,
  RETESTABLE: 21,
});
export const EXAM_KINDS = Object.freeze(Object.values(EXAM_KIND));
