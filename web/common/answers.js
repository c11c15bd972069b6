// Stored answers in the words a person reads. A standard answer's blanks are joined by "$$$" and
// the accepted alternatives of one blank by "###"; a student's blanks by ",$$$,".

export const BLANK_SEP = '；';
export const ALTERNATIVE_SEP = ' 或 ';

const asText = (v) => (v === undefined || v === null ? '' : String(v));

export function standardAnswerText(v) {
  return asText(v).split('$$$').map((blank) => blank.split('###').join(ALTERNATIVE_SEP)).join(BLANK_SEP);
}

export function givenBlanksText(v) {
  return asText(v).split(',$$$,').join(BLANK_SEP);
}
