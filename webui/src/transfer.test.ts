import { describe, expect, it } from 'vitest';
import { jobShare, jobText, mayGoInto, replaceQuestion, replaced } from './transfer';
import type { Entry, FileJob } from './types';

const job = (o: Partial<FileJob>): FileJob => ({
  id: 'j', kind: 'copy', state: 'running', error: '', files: 0, totalFiles: 2, bytes: 500, totalBytes: 2000,
  paths: null, ...o,
});
const entry = (name: string, dir = false): Entry => ({
  name, path: 'Photos/' + name, dir, size: 1, modified: '', kind: 'file', items: 0,
});

describe('transfers', () => {
  it('tells how far a job has come', () => {
    expect(jobText(job({ kind: 'move' }), 3)).toBe('Moving 3 items · 500 B of 2.0 KB');
    expect(jobShare(job({}))).toBe(0.25);
    expect(jobShare(job({ totalBytes: 0, bytes: 0 }))).toBe(0);
    expect(jobShare(job({ state: 'done' }))).toBe(1);
  });
  it('finds the files an upload would replace, never folders', () => {
    const names = replaced([{ name: 'a.txt' }, { name: 'new.txt' }, { name: 'album' }],
      [entry('a.txt'), entry('album', true)]);
    expect(names).toEqual(['a.txt']);
    expect(replaceQuestion(names)).toBe('Replace “a.txt”? The current file moves to this share\'s trash.');
    expect(replaceQuestion(['a', 'b'])).toContain('Replace 2 files?');
  });
  it('keeps a folder out of itself', () => {
    expect(mayGoInto('Photos/album/sub', ['Photos/album'])).toBe(false);
    expect(mayGoInto('Photos/album', ['Photos/album'])).toBe(false);
    expect(mayGoInto('Photos/albums', ['Photos/album'])).toBe(true);
  });
});
