// Stands in for the npm package re2js in the page's build (vite.config.ts).
// Firestore evaluates the regular expressions of its pipeline queries with
// it, 45 KB gzipped; this app never builds a pipeline query, so the page
// ships without it. Firestore catches the error and logs a warning.
export const RE2JS = {
  compile(): never {
    throw new Error(
      "Regular expressions of Firestore pipeline queries are not in this build",
    );
  },
};
