// Page-level actions, kept on one object so that tests can observe them.
export const page = {
  reload(): void {
    location.reload();
  },
};
