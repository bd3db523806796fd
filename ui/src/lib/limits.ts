// The longest texts that firestore.rules accepts, in characters; the
// management panel's fields stop there instead of failing on save.
export const MAX_NAME_LENGTH = 200; // subject, teachers, room, notice title, access key
export const MAX_NOTE_LENGTH = 5000; // change note, notice description
export const MAX_MESSAGE_LENGTH = 2000; // live broadcast and alert text
export const MAX_LESSON = 99; // a change's lesson, when the timetable cannot say
